// The registry of target vectors, the default vector, lookup by name or
// configuration triplet, and the per-target queries built on them.

#include "util/fnmatch.h"

#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_targets.h"

// Turns a target name, a configuration triplet or no name at all into a target vector, and answers
// queries about it. An exact name is looked for first in this NULL-ended array, then the triplet
// patterns are tried; with no name, the environment and then the current default decide. The
// default and the probing list are process-wide variables without locking. Replacing the probing
// list does not affect lookup or the listings, which walk this array.
const oxl_target_ops *const registered_targets[OXL_REGISTERED_TARGET_COUNT + 1] = {
    &elf32_littlearm_vec,
    &elf32_littlearm_fdpic_vec,
    &elf32_bigarm_vec,
    &elf32_bigarm_fdpic_vec,
    &elf32_le_vec,
    &elf32_be_vec,
    &srec_vec,
    &symbolsrec_vec,
    &verilog_vec,
    &tekhex_vec,
    &binary_vec,
    &ihex_vec,
    &plugin_vec,
    nullptr,
};

const oxl_target_ops *oxl_default_target = &elf32_littlearm_vec;

namespace {

const oxl_target_ops *const *probe_registry = registered_targets;

struct triplet_alias {
  const char *pattern;
  const oxl_target_ops *vector;   // NULL: the vector of the next row that has one
};

// The first matching row wins, so the big-endian patterns must stay above the broader "arm*" ones,
// which match those names too. A row with NULL depends on what follows it: a new row with a vector
// placed in between changes the result of the NULL rows above it.
const triplet_alias target_triplet_aliases[] = {
    {"arm-*-fuchsia*", &elf32_littlearm_vec},
    {"arm*-*-haiku*", &elf32_littlearm_vec},
    {"armeb-*-netbsd*", &elf32_bigarm_vec},
    {"arm-*-netbsd*", nullptr},
    {"arm-*-openbsd*", &elf32_littlearm_vec},
    {"arm-*-nto*", nullptr},
    {"nto*arm*", &elf32_littlearm_vec},
    {"arm-*-phoenix*", &elf32_littlearm_vec},
    {"armeb-*-elf", nullptr},
    {"arm*b-*-freebsd*", nullptr},
    {"arm*b-*-linux-*", nullptr},
    {"armeb-*-eabi*", &elf32_bigarm_vec},
    {"arm-*-kaos*", &elf32_littlearm_vec},
    {"arm-*-elf", nullptr},
    {"arm*-*-freebsd*", nullptr},
    {"arm*-*-linux-*", nullptr},
    {"arm*-*-conix*", nullptr},
    {"arm*-*-uclinux*", nullptr},
    {"arm-*-kfreebsd*-gnu", nullptr},
    {"arm*-*-eabi*", nullptr},
    {"arm-*-rtems*", nullptr},
    {"arm*-*-uclinuxfdpiceabi", &elf32_littlearm_vec},
    {"arm9e-*-elf", &elf32_littlearm_vec},
};
constexpr std::size_t ALIAS_COUNT = sizeof target_triplet_aliases / sizeof target_triplet_aliases[0];
static_assert(ALIAS_COUNT == 23);

// Indexed by the flavour's numeric value, so the order must follow the enumeration. The assertion
// below checks the number of names, not their order.
const char *const flavour_names[] = {
    "unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",     "Tekhex",
    "Srec",                "Verilog", "Ihex", "SOM",   "MSDOS", "Evax", "mmo",
    "MACH_O",              "PEF",   "PEF_XLIB", "SYM",
};
static_assert(sizeof flavour_names / sizeof flavour_names[0] == 18);

const oxl_target_ops *find_by_triplet(const char *name) {
  for (std::size_t i = 0; i < ALIAS_COUNT; i++) {
    if (fnmatch(target_triplet_aliases[i].pattern, name, 0) != 0) continue;
    // "armeb-unknown-linux-gnueabi" matches "arm*b-*-linux-*", which has no vector, and the scan
    // goes down to the "armeb-*-eabi*" row for the big-endian one. "arm-unknown-linux-gnueabihf"
    // matches "arm*-*-linux-*" and runs on to the little-endian vector near the end.
    for (std::size_t j = i; j < ALIAS_COUNT; j++)
      if (target_triplet_aliases[j].vector != nullptr) return target_triplet_aliases[j].vector;
    return nullptr;
  }
  return nullptr;
}

// Whether text occurs in candidate at its start or right after a ':' and
// ends where the candidate ends.
bool arch_name_ends_with(const char *candidate, const char *text, std::size_t len) {
  std::size_t clen = std::strlen(candidate);
  if (len > clen) return false;
  const char *start = candidate + (clen - len);
  if (std::strncmp(start, text, len) != 0) return false;
  // The start test comes first so that the byte before candidate is not read. "arm" is accepted in
  // "arm" and "x:arm" but not in "xarm".
  return start == candidate || start[-1] == ':';
}

}  // namespace

void _oxl_set_probe_registry(const oxl_target_ops *const *registry) {
  // NULL restores the built-in list. Another list is kept by pointer, so it must stay alive while
  // installed and, like the built-in one, end with NULL.
  probe_registry = registry != nullptr ? registry : registered_targets;
}

const oxl_target_ops *const *_oxl_probe_registry() { return probe_registry; }

const oxl_target_ops *oxl_lookup_target_name(const char *name) {
  if (name != nullptr) {
    for (const oxl_target_ops *const *t = registered_targets; *t != nullptr; t++)
      if (std::strcmp((*t)->name, name) == 0) return *t;
    // Triplets come second, so a registered name cannot be taken over by a pattern.
    if (const oxl_target_ops *v = find_by_triplet(name)) return v;
  }
  oxl_set_error(OXL_E_BAD_TARGET);
  return nullptr;
}

bool oxl_choose_default_target(const char *name) {
  if (name != nullptr && std::strcmp(oxl_default_target->name, name) == 0) return true;
  // A NULL name fails here with the bad-target error, and a failed lookup leaves the default as it
  // was.
  const oxl_target_ops *target = oxl_lookup_target_name(name);
  if (target == nullptr) return false;
  oxl_default_target = target;
  return true;
}

const oxl_target_ops *oxl_resolve_target(const char *name, oxl *handle) {
  // The environment is read only when no name is given. An explicit "default" therefore skips it
  // and selects the current default.
  if (name == nullptr) name = std::getenv("KOVTARGET");
  if (name != nullptr && std::strcmp(name, "default") != 0) {
    if (handle != nullptr) handle->state.target_defaulted = 0;
    const oxl_target_ops *target = oxl_lookup_target_name(name);
    if (target == nullptr) return nullptr;
    if (handle != nullptr) handle->xvec = target;
    return target;
  }
  if (handle != nullptr) {
    handle->xvec = oxl_default_target;
    // Records that the vector was not asked for by name; the named path above clears this mark.
    handle->state.target_defaulted = 1;
  }
  return oxl_default_target;
}

bool oxl_target_details(const char *name, oxl *handle, bool *is_bigendian, int *underscoring,
                        const char **def_target_arch) {
  *is_bigendian = false;
  *underscoring = -1;
  *def_target_arch = nullptr;
  // The outputs already hold their "unknown" values, so they are defined even when this fails.
  const oxl_target_ops *target = oxl_resolve_target(name, handle);
  if (target == nullptr) return false;
  *is_bigendian = target->byteorder == OXL_ENDIAN_BIG;
  *underscoring = target->symbol_leading_char;

  const char **names = oxl_list_arch_names();
  // The architecture is optional: without the list, or without a match, the call still succeeds
  // and leaves it NULL.
  if (names == nullptr) return true;
  const char *suffix = std::strchr(target->name, '-');
  suffix = suffix != nullptr ? suffix + 1 : target->name;
  std::size_t len = std::strlen(suffix);
  // Tries the part after the first '-', then drops pieces from its end. A target named "a-b-c"
  // tries "b-c", then "b", and stops there because no '-' is left.
  while (len > 0 && *def_target_arch == nullptr) {
    for (const char **n = names; *n != nullptr; n++)
      if (arch_name_ends_with(*n, suffix, len)) {
        *def_target_arch = *n;
        break;
      }
    if (*def_target_arch != nullptr) break;
    // Shorten at the last '-' and retry.
    std::size_t cut = len;
    while (cut > 0 && suffix[cut - 1] != '-') cut--;
    if (cut == 0) break;
    len = cut - 1;
  }
  // Frees the array alone; the name handed back through the output is one of the strings it
  // pointed to and is still in use.
  std::free(names);
  return true;
}

const char **oxl_list_target_names() {
  // The extra slot holds the NULL end marker. The caller frees the array but not the names, which
  // belong to the vectors.
  auto **names = static_cast<const char **>(
      oxl_heap_alloc(sizeof(char *) * (OXL_REGISTERED_TARGET_COUNT + 1)));
  if (names == nullptr) return nullptr;
  int i = 0;
  for (const oxl_target_ops *const *t = registered_targets; *t != nullptr; t++) names[i++] = (*t)->name;
  names[i] = nullptr;
  return names;
}

const oxl_target_ops *oxl_each_target(bool (*predicate)(const oxl_target_ops *, void *),
                                      void *data) {
  for (const oxl_target_ops *const *t = registered_targets; *t != nullptr; t++)
    if (predicate(*t, data)) return *t;
  return nullptr;
}

const char *oxl_flavour_name(oxl_flavour flavour) {
  // The last flavour bounds the name table, so a larger value is reported as an internal error
  // before the array is indexed.
  if (flavour > OXL_FLAVOUR_SYM)
    OXL_INTERNAL_ERROR_AT("targets", "const char *oxl_flavour_name(enum oxl_flavour)");
  return flavour_names[flavour];
}
