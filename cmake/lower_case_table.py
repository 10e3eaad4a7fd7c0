#!/usr/bin/env python3
"""Generates the lower-case mapping table used by src/conversations/lower_case.cpp.

Reads the Unicode Character Database as Debian's unicode-data package installs it and writes a
C++ header (declarations and the inline lookup) and a C++ source (the data):

  lower_case_table.py --data-dir /usr/share/unicode --header X.hpp --source X.cpp

The mapping is the root-locale full lower-case mapping: the simple mapping from UnicodeData.txt,
replaced by the unconditional mapping of SpecialCasing.txt where there is one, plus the
language-independent Final_Sigma condition. Mappings conditioned on a language (lt, tr, az)
are left out, as the root locale does.

Final_Sigma looks at the cased and case-ignorable characters around the sigma. Both properties
are derived here as the Unicode Standard defines them:
  Lowercase      = General_Category Ll + Other_Lowercase            (PropList.txt)
  Uppercase      = General_Category Lu + Other_Uppercase            (PropList.txt)
  Cased          = Lowercase + Uppercase + General_Category Lt
  Case_Ignorable = General_Category Mn, Me, Cf, Lm, Sk
                   + Word_Break MidLetter, MidNumLet, Single_Quote  (WordBreakProperty.txt)
and checked against DerivedCoreProperties.txt when the package ships it.

Each code point gets an entry (a code point delta, an optional replacement string, and the
context flags); the distinct entries are numbered and a three-stage table maps a code point to
its entry number (see build()).
"""

import argparse
import os
import re
import sys
from fractions import Fraction

MAX_CP = 0x110000

CASED = 1
CASE_IGNORABLE = 2
EXPANDS = 4
FINAL_SIGMA = 8


def fail(message):
    sys.exit(f"lower_case_table.py: {message}")


def data_lines(path):
    """Yields the fields of every data line of a UCD file, comments stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(text):
    if ".." in text:
        first, last = text.split("..")
        return range(int(first, 16), int(last, 16) + 1)
    cp = int(text, 16)
    return range(cp, cp + 1)


def version_of(path):
    with open(path, encoding="utf-8") as f:
        match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    return match.group(1) if match else None


def read_unicode_data(path):
    """General category of every code point, and the simple lower-case mappings."""
    category = ["Cn"] * MAX_CP
    lower = {}
    range_start = None
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        name, gc = fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            if range_start is None:
                fail(f"{path}: range end {fields[0]} without a start")
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
            continue
        category[cp] = gc
        if fields[13]:
            lower[cp] = [int(fields[13], 16)]
    return category, lower


def read_property(path, wanted):
    """The code points that have any of the properties (or property values) in `wanted`."""
    result = set()
    for fields in data_lines(path):
        if fields[1] in wanted:
            result.update(code_range(fields[0]))
    return result


def read_special_casing(path, lower):
    """Applies the unconditional full mappings to `lower`; returns the Final_Sigma mappings."""
    final_sigma = {}
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        mapping = [int(x, 16) for x in fields[1].split()]
        conditions = fields[4].split() if len(fields) > 4 and fields[4] else []
        if not conditions:
            lower[cp] = mapping
            continue
        # A language tag is lower-case letters only (lt, tr, az); condition names are
        # capitalised. Anything tied to a language is not part of the root locale.
        if any(re.fullmatch(r"[a-z]{2,3}(_[A-Za-z]+)?", c) for c in conditions):
            continue
        if conditions == ["Final_Sigma"]:
            final_sigma[cp] = mapping
            continue
        fail(f"{path}: unsupported language-independent condition {' '.join(conditions)} "
             f"for U+{cp:04X}")
    return final_sigma


def check_against_derived(path, name, derived):
    listed = read_property(path, {name})
    if listed != derived:
        extra = sorted(derived - listed)[:8]
        missing = sorted(listed - derived)[:8]
        fail(f"derived {name} differs from {path}: extra {[hex(c) for c in extra]}, "
             f"missing {[hex(c) for c in missing]}")


def index_bytes(count):
    """Bytes per index into a list of `count` items."""
    return 1 if count <= 256 else 2


def index_type(count):
    return "std::uint8_t" if count <= 256 else "std::uint16_t"


def utf8_length(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def utf8_bytes(cps):
    return "".join(chr(c) for c in cps).encode("utf-8")


def build(data_dir):
    def path(name):
        return os.path.join(data_dir, name)

    for required in ("UnicodeData.txt", "SpecialCasing.txt", "PropList.txt",
                     "auxiliary/WordBreakProperty.txt"):
        if not os.path.exists(path(required)):
            fail(f"{path(required)} is missing (Debian package unicode-data)")

    category, lower = read_unicode_data(path("UnicodeData.txt"))
    final_sigma = read_special_casing(path("SpecialCasing.txt"), lower)

    other_lower = read_property(path("PropList.txt"), {"Other_Lowercase"})
    other_upper = read_property(path("PropList.txt"), {"Other_Uppercase"})
    word_break = read_property(path("auxiliary/WordBreakProperty.txt"),
                               {"MidLetter", "MidNumLet", "Single_Quote"})
    cased = {c for c in range(MAX_CP) if category[c] in ("Ll", "Lu", "Lt")}
    cased |= other_lower | other_upper
    ignorable = {c for c in range(MAX_CP) if category[c] in ("Mn", "Me", "Cf", "Lm", "Sk")}
    ignorable |= word_break
    if os.path.exists(path("DerivedCoreProperties.txt")):
        check_against_derived(path("DerivedCoreProperties.txt"), "Cased", cased)
        check_against_derived(path("DerivedCoreProperties.txt"), "Case_Ignorable", ignorable)

    # The largest ratio of output to input bytes of any mapping: the caller sizes its buffer by
    # it (kGrowthNum / kGrowthDen).
    growth = Fraction(1)
    for cp, mapping in list(lower.items()) + list(final_sigma.items()):
        growth = max(growth, Fraction(len(utf8_bytes(mapping)), utf8_length(cp)))

    # Replacement strings (mappings to more than one code point, and the Final_Sigma forms),
    # stored as UTF-8 one after another.
    expansion_text = bytearray()
    expansion_offsets = [0]
    expansion_index = {}

    def expansion(mapping):
        encoded = utf8_bytes(mapping)
        if encoded not in expansion_index:
            expansion_index[encoded] = len(expansion_offsets) - 1
            expansion_text.extend(encoded)
            expansion_offsets.append(len(expansion_text))
        return expansion_index[encoded]

    entries = []  # (delta, expansion, flags)
    entry_number = {}
    values = [0] * MAX_CP
    for cp in range(MAX_CP):
        if 0xD800 <= cp <= 0xDFFF:
            flags, delta, expand = 0, 0, 0
        else:
            # A character can be both cased and case-ignorable (modifier letters such as U+02B0,
            # the combining U+0345); the flags keep both, and the lookup of the context treats
            # it as case-ignorable, as ICU does.
            flags = (CASED if cp in cased else 0) | (CASE_IGNORABLE if cp in ignorable else 0)
            mapping = lower.get(cp, [cp])
            delta, expand = 0, 0
            if len(mapping) == 1:
                delta = mapping[0] - cp
            else:
                flags |= EXPANDS
                expand = expansion(mapping)
            if cp in final_sigma:
                if len(mapping) != 1:
                    fail(f"U+{cp:04X} has both a Final_Sigma form and an expansion")
                flags |= FINAL_SIGMA
                expand = expansion(final_sigma[cp])
        key = (delta, expand, flags)
        if key not in entry_number:
            entry_number[key] = len(entries)
            entries.append(key)
        values[cp] = entry_number[key]

    entry_bytes = index_bytes(len(entries))

    # Three stages: the top bits pick a row of stage two, the middle bits pick a leaf within it,
    # the low bits pick the entry within the leaf. Rows and leaves are deduplicated; the split
    # that gives the smallest table wins.
    best = None
    for leaf_bits in range(3, 8):
        leaf_size = 1 << leaf_bits
        leaves = {}
        leaf_of = [leaves.setdefault(tuple(values[start:start + leaf_size]), len(leaves))
                   for start in range(0, MAX_CP, leaf_size)]
        for mid_bits in range(2, 9):
            mid_size = 1 << mid_bits
            rows = {}
            stage1 = [rows.setdefault(tuple(leaf_of[start:start + mid_size]), len(rows))
                      for start in range(0, len(leaf_of), mid_size)]
            total = (len(stage1) * index_bytes(len(rows)) +
                     len(rows) * mid_size * index_bytes(len(leaves)) +
                     len(leaves) * leaf_size * entry_bytes)
            if best is None or total < best[0]:
                best = (total, leaf_bits, mid_bits, stage1, list(rows), list(leaves))
    _, leaf_bits, mid_bits, stage1, rows, leaves = best

    return {
        "version": version_of(path("SpecialCasing.txt")) or "unknown",
        "entries": entries,
        "leaf_bits": leaf_bits,
        "mid_bits": mid_bits,
        "stage1": stage1,
        "stage2": [v for row in rows for v in row],
        "stage3": [v for leaf in leaves for v in leaf],
        "stage1_type": index_type(len(rows)),
        "stage2_type": index_type(len(leaves)),
        "stage3_type": index_type(len(entries)),
        "expansion_text": bytes(expansion_text),
        "expansion_offsets": expansion_offsets,
        "growth": growth,
    }


def c_array(values, per_line=16):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def array_bytes(t, stage):
    return len(t[stage]) * (1 if t[stage + "_type"] == "std::uint8_t" else 2)


def table_bytes(t):
    stages = sum(array_bytes(t, stage) for stage in ("stage1", "stage2", "stage3"))
    entries = len(t["entries"]) * 8
    expansions = len(t["expansion_text"]) + 1 + len(t["expansion_offsets"]) * 2
    return stages + entries + expansions


def write_header(t, out):
    out.write(f"""\
// Generated at build time by cmake/lower_case_table.py from the Unicode Character Database
// {t["version"]} (Debian package unicode-data). Do not edit.
// {table_bytes(t)} bytes of data: stages of {array_bytes(t, "stage1")}, \
{array_bytes(t, "stage2")} and {array_bytes(t, "stage3")} bytes, {len(t["entries"])} entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovir::conversations::case_table {{

inline constexpr char kUnicodeVersion[] = "{t["version"]}";

/// Entry flags. A character that is both cased and case-ignorable counts as case-ignorable
/// when the context of a final sigma is examined.
inline constexpr std::uint8_t kCased = {CASED};
inline constexpr std::uint8_t kCaseIgnorable = {CASE_IGNORABLE};
/// The lower-case form is the expansion string instead of code point + delta.
inline constexpr std::uint8_t kExpands = {EXPANDS};
/// At the end of a word (Final_Sigma) the lower-case form is the expansion string.
inline constexpr std::uint8_t kFinalSigma = {FINAL_SIGMA};

struct Entry {{
  std::int32_t delta;        // lower-case code point minus the code point
  std::uint16_t expansion;   // index into kExpansionOffsets, with kExpands or kFinalSigma
  std::uint8_t flags;
}};

/// No lower-case form is longer in UTF-8 than the original times kGrowthNum / kGrowthDen.
inline constexpr std::size_t kGrowthNum = {t["growth"].numerator};
inline constexpr std::size_t kGrowthDen = {t["growth"].denominator};

inline constexpr unsigned kLeafBits = {t["leaf_bits"]};
inline constexpr unsigned kMidBits = {t["mid_bits"]};
extern const {t["stage1_type"]} kStage1[{len(t["stage1"])}];
extern const {t["stage2_type"]} kStage2[{len(t["stage2"])}];
extern const {t["stage3_type"]} kStage3[{len(t["stage3"])}];
extern const Entry kEntries[{len(t["entries"])}];
extern const char kExpansionText[{len(t["expansion_text"]) + 1}];
extern const std::uint16_t kExpansionOffsets[{len(t["expansion_offsets"])}];

/// The entry of a Unicode scalar value (below 0x110000).
inline const Entry& lookup(char32_t cp) noexcept {{
  constexpr char32_t kLeafMask = (char32_t{{1}} << kLeafBits) - 1;
  constexpr char32_t kMidMask = (char32_t{{1}} << kMidBits) - 1;
  const std::size_t row = kStage1[cp >> (kLeafBits + kMidBits)];
  const std::size_t leaf = kStage2[(row << kMidBits) | ((cp >> kLeafBits) & kMidMask)];
  return kEntries[kStage3[(leaf << kLeafBits) | (cp & kLeafMask)]];
}}

}}  // namespace tovir::conversations::case_table
""")


def write_source(t, out, header_name):
    entries = ",\n".join(f"    {{{d}, {e}, {f}}}" for d, e, f in t["entries"])
    text = "".join(f"\\x{b:02x}" for b in t["expansion_text"])
    stages = "\n".join(f"""\
const {t[stage + "_type"]} {name}[{len(t[stage])}] = {{
{c_array(t[stage])}
}};
""" for stage, name in (("stage1", "kStage1"), ("stage2", "kStage2"), ("stage3", "kStage3")))
    out.write(f"""\
// Generated at build time by cmake/lower_case_table.py; do not edit.
#include "{header_name}"

namespace tovir::conversations::case_table {{

{stages}
const Entry kEntries[{len(t["entries"])}] = {{
{entries},
}};

const char kExpansionText[{len(t["expansion_text"]) + 1}] =
    "{text}";

const std::uint16_t kExpansionOffsets[{len(t["expansion_offsets"])}] = {{
{c_array(t["expansion_offsets"])}
}};

}}  // namespace tovir::conversations::case_table
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    table = build(args.data_dir)
    with open(args.header, "w", encoding="utf-8") as out:
        write_header(table, out)
    with open(args.source, "w", encoding="utf-8") as out:
        write_source(table, out, os.path.basename(args.header))


if __name__ == "__main__":
    main()
