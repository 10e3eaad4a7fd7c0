// The worker's binaries carry the hardening they were built for, and the running worker keeps
// its memory out of core dumps. The binaries are read as files: the Linux one beside the tests
// (ELF), and the Windows one (PE) wherever it has been built.

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

template <class T>
std::optional<T> read_at(const std::vector<char>& bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// What a 64-bit ELF program says about its hardening.
struct ElfFacts {
  bool position_independent = false;  // a PIE: ET_DYN with DF_1_PIE
  bool relro = false;                 // a PT_GNU_RELRO segment
  bool bind_now = false;              // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
  bool executable_stack = true;       // PT_GNU_STACK missing or with PF_X
  bool stack_protector = false;       // calls __stack_chk_fail
  bool fortified = false;             // calls the checking variants (__*_chk) of libc functions
};

std::optional<ElfFacts> elf_facts(const std::vector<char>& elf) {
  const auto header = read_at<Elf64_Ehdr>(elf, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  ElfFacts facts;
  for (unsigned i = 0; i < header->e_phnum; ++i) {
    const auto ph = read_at<Elf64_Phdr>(elf, header->e_phoff + std::uint64_t{i} * header->e_phentsize);
    if (!ph) return std::nullopt;
    if (ph->p_type == PT_GNU_RELRO) facts.relro = true;
    if (ph->p_type == PT_GNU_STACK) facts.executable_stack = (ph->p_flags & PF_X) != 0;
    if (ph->p_type == PT_DYNAMIC) {
      for (std::uint64_t at = ph->p_offset; at + sizeof(Elf64_Dyn) <= ph->p_offset + ph->p_filesz;
           at += sizeof(Elf64_Dyn)) {
        const auto dyn = read_at<Elf64_Dyn>(elf, at);
        if (!dyn || dyn->d_tag == DT_NULL) break;
        if (dyn->d_tag == DT_BIND_NOW) facts.bind_now = true;
        if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_BIND_NOW) != 0) facts.bind_now = true;
        if (dyn->d_tag == DT_FLAGS_1) {
          if ((dyn->d_un.d_val & DF_1_NOW) != 0) facts.bind_now = true;
          if ((dyn->d_un.d_val & DF_1_PIE) != 0) facts.position_independent = true;
        }
      }
    }
  }
  facts.position_independent = facts.position_independent && header->e_type == ET_DYN;
  // The names of the dynamic symbols: what the program takes from the C library.
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const auto sh = read_at<Elf64_Shdr>(elf, header->e_shoff + std::uint64_t{i} * header->e_shentsize);
    if (!sh || sh->sh_type != SHT_DYNSYM) continue;
    const auto strings =
        read_at<Elf64_Shdr>(elf, header->e_shoff + std::uint64_t{sh->sh_link} * header->e_shentsize);
    if (!strings) return std::nullopt;
    for (std::uint64_t at = sh->sh_offset; at + sizeof(Elf64_Sym) <= sh->sh_offset + sh->sh_size;
         at += sizeof(Elf64_Sym)) {
      const auto symbol = read_at<Elf64_Sym>(elf, at);
      if (!symbol || strings->sh_offset + symbol->st_name >= elf.size()) return std::nullopt;
      const std::string name(elf.data() + strings->sh_offset + symbol->st_name);
      if (name == "__stack_chk_fail") facts.stack_protector = true;
      if (name.starts_with("__") && name.ends_with("_chk") && name != "__stack_chk_fail") {
        facts.fortified = true;
      }
    }
  }
  return facts;
}

// What a PE image says about its hardening (the DllCharacteristics of its optional header, and
// whether it kept its relocations, without which it cannot move).
struct PeFacts {
  bool dynamic_base = false;
  bool high_entropy_va = false;
  bool nx_compatible = false;
  bool relocations_kept = false;
};

std::optional<PeFacts> pe_facts(const std::vector<char>& pe) {
  constexpr std::uint16_t kPe32Plus = 0x20b;
  const auto pe_offset = read_at<std::uint32_t>(pe, 0x3c);
  if (pe.size() < 2 || pe[0] != 'M' || pe[1] != 'Z' || !pe_offset) return std::nullopt;
  const auto signature = read_at<std::uint32_t>(pe, *pe_offset);
  if (!signature || *signature != 0x00004550) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = *pe_offset + 4;
  const auto characteristics = read_at<std::uint16_t>(pe, coff + 18);
  const auto magic = read_at<std::uint16_t>(pe, coff + 20);
  const auto dll_characteristics = read_at<std::uint16_t>(pe, coff + 20 + 70);
  if (!characteristics || !magic || *magic != kPe32Plus || !dll_characteristics) {
    return std::nullopt;
  }
  PeFacts facts;
  facts.relocations_kept = (*characteristics & 0x0001) == 0;  // IMAGE_FILE_RELOCS_STRIPPED
  facts.high_entropy_va = (*dll_characteristics & 0x0020) != 0;
  facts.dynamic_base = (*dll_characteristics & 0x0040) != 0;
  facts.nx_compatible = (*dll_characteristics & 0x0100) != 0;
  return facts;
}

// The Windows worker, where it has been built: named by the worker commands of the tests, or in
// the Windows build beside this one (build/windows next to build/<kind>).
std::optional<std::filesystem::path> windows_worker() {
  std::vector<std::string> candidates = worker_command();
  if (const char* command = std::getenv("TOVIR_WINDOWS_WORKER_COMMAND"); command != nullptr) {
    std::istringstream words(command);
    for (std::string word; words >> word;) candidates.push_back(word);
  }
  const std::filesystem::path native(native_worker_command().front());
  candidates.push_back(
      (native.parent_path().parent_path().parent_path() / "windows" / "bin" / "core-worker.exe")
          .string());
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    if (candidate.ends_with(".exe") && std::filesystem::is_regular_file(candidate, ec)) {
      return std::filesystem::path(candidate);
    }
  }
  return std::nullopt;
}

TEST(Hardening, TheLinuxWorkerIsBuiltHardened) {
  const auto facts = elf_facts(file_bytes(native_worker_command().front()));
  ASSERT_TRUE(facts) << "not a 64-bit ELF program";
  EXPECT_TRUE(facts->position_independent);
  EXPECT_TRUE(facts->relro);
  EXPECT_TRUE(facts->bind_now);
  EXPECT_FALSE(facts->executable_stack);
  EXPECT_TRUE(facts->stack_protector);
#ifdef _FORTIFY_SOURCE
  // Built with the same flags as the worker: fortified where the build optimises the code.
  EXPECT_TRUE(facts->fortified);
#endif
}

TEST(Hardening, TheWindowsWorkerIsBuiltHardened) {
  const auto exe = windows_worker();
  if (!exe) GTEST_SKIP() << "no Windows worker has been built";
  const auto facts = pe_facts(file_bytes(*exe));
  ASSERT_TRUE(facts) << *exe << " is not a 64-bit PE image";
  EXPECT_TRUE(facts->dynamic_base) << *exe;
  EXPECT_TRUE(facts->high_entropy_va) << *exe;
  EXPECT_TRUE(facts->nx_compatible) << *exe;
  EXPECT_TRUE(facts->relocations_kept) << *exe;
}

TEST(Hardening, TheRunningWorkerWritesNoCoreDump) {
  if (worker_runs_under_wine()) GTEST_SKIP() << "a Linux process fact";
  TempDir dir;
  Worker worker(dir.path());
  std::ifstream limits("/proc/" + std::to_string(worker.pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    found = true;
    std::istringstream fields(line.substr(std::strlen("Max core file size")));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tovir::testing
