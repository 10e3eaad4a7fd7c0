#!/usr/bin/env bash
# Installs what the libFuzzer build needs on top of scripts/setup.sh: clang 16 and its compiler
# runtime (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer). Clang 14 and 15 cannot compile
# libstdc++ 12's <expected>. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
