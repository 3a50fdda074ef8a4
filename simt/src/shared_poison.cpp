// Finds the static __shared__ variables a kernel may use, so that the executor can poison them
// at every block start.
//
// __shared__ marks each variable with the ABI tag "simt_shared" and __global__ marks each
// kernel with "simt_kernel"; both show in mangled names (a kernel's variable is
// _ZZ<kernel>E<name>B11simt_shared, the kernel's encoding containing B11simt_kernel). The
// symbol table of the object that holds the kernel (read once from its file) gives every such
// variable's address and size. A kernel's set is its own variables plus those of device
// helpers (functions that are not kernels, such as block reductions). Only one kernel runs at
// a time, so every static shared variable is dead between blocks. Objects without a symbol
// table (stripped) get no poisoning.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec.h"

namespace simt {
namespace exec {
namespace {

constexpr const char* kTag = "B11simt_shared";
constexpr const char* kKernelTag = "B11simt_kernel";

struct Symbol {
  uintptr_t addr;
  size_t size;
  std::string name;
};

struct ObjectSymbols {
  std::vector<Symbol> functions;  // sorted by address
  std::vector<Symbol> shared;     // static shared variables
};

bool read_at(int fd, void* buf, size_t n, off_t off) {
  return pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

void load_symbols(const char* path, uintptr_t base, ObjectSymbols& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
    close(fd);
    return;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!read_at(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) {
    close(fd);
    return;
  }
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strs = sh[s.sh_link];
    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
    std::vector<char> names(strs.sh_size + 1, '\0');
    if (!read_at(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(s.sh_offset)) ||
        !read_at(fd, names.data(), strs.sh_size, static_cast<off_t>(strs.sh_offset)))
      continue;
    for (const Elf64_Sym& y : syms) {
      if (y.st_name >= strs.sh_size || y.st_shndx == SHN_UNDEF) continue;
      const int type = ELF64_ST_TYPE(y.st_info);
      const char* name = names.data() + y.st_name;
      if (type == STT_FUNC && y.st_size) {
        out.functions.push_back(Symbol{base + y.st_value, y.st_size, name});
      } else if (type == STT_OBJECT && y.st_size && std::strstr(name, kTag)) {
        out.shared.push_back(Symbol{base + y.st_value, y.st_size, name});
      }
    }
  }
  close(fd);
  std::sort(out.functions.begin(), out.functions.end(),
            [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
  // The same variable may appear twice (local and unique copies): keep one.
  std::sort(out.shared.begin(), out.shared.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
  out.shared.erase(std::unique(out.shared.begin(), out.shared.end(),
                               [](const Symbol& a, const Symbol& b) { return a.addr == b.addr; }),
                   out.shared.end());
}

struct KernelShared {
  std::vector<SharedRange> ranges;
  size_t own_bytes = 0;  // the kernel's own variables (helpers' are not attributable)
};

struct Registry {
  std::map<uintptr_t, std::unique_ptr<ObjectSymbols>> objects;  // by load base
  std::unordered_map<const void*, KernelShared> kernels;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed
  return *r;
}

struct FindObject {
  uintptr_t addr = 0;
  uintptr_t base = 0;
  std::string path;
  bool found = false;
};

int find_object(struct dl_phdr_info* info, size_t, void* data) {
  FindObject& f = *static_cast<FindObject*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (f.addr >= lo && f.addr < lo + ph.p_memsz) {
      f.base = info->dlpi_addr;
      f.path = (info->dlpi_name && info->dlpi_name[0]) ? info->dlpi_name : "/proc/self/exe";
      f.found = true;
      return 1;
    }
  }
  return 0;
}

KernelShared find_ranges(const void* fn) {
  KernelShared ks;
  std::vector<SharedRange>& ranges = ks.ranges;
  FindObject f;
  f.addr = reinterpret_cast<uintptr_t>(fn);
  dl_iterate_phdr(find_object, &f);
  if (!f.found) return ks;
  auto& obj = registry().objects[f.base];
  if (!obj) {
    obj = std::make_unique<ObjectSymbols>();
    load_symbols(f.path.c_str(), f.base, *obj);
  }
  std::string prefix;  // "_ZZ<kernel encoding>E"
  auto fit = std::upper_bound(obj->functions.begin(), obj->functions.end(), f.addr,
                              [](uintptr_t x, const Symbol& s) { return x < s.addr; });
  if (fit != obj->functions.begin()) {
    --fit;
    if (f.addr < fit->addr + fit->size && fit->name.compare(0, 2, "_Z") == 0) prefix = "_ZZ" + fit->name.substr(2) + "E";
  }
  for (const Symbol& s : obj->shared) {
    const bool own = !prefix.empty() && s.name.compare(0, prefix.size(), prefix) == 0;
    const bool helper = s.name.find(kKernelTag) == std::string::npos;
    if (own || helper) ranges.push_back(SharedRange{reinterpret_cast<unsigned char*>(s.addr), s.size});
    if (own) ks.own_bytes += s.size;
  }
  return ks;
}

}  // namespace

namespace {
const KernelShared& kernel_shared(const void* kernel_fn) {
  auto& kernels = registry().kernels;
  auto it = kernels.find(kernel_fn);
  if (it == kernels.end()) it = kernels.emplace(kernel_fn, find_ranges(kernel_fn)).first;
  return it->second;
}
}  // namespace

const std::vector<SharedRange>& shared_ranges(const void* kernel_fn) { return kernel_shared(kernel_fn).ranges; }
size_t static_shared_bytes(const void* kernel_fn) { return kernel_shared(kernel_fn).own_bytes; }

}  // namespace exec
}  // namespace simt
