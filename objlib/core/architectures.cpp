// Architecture descriptions: the list of known records (the ARM records of
// the ARM back end), the "unknown" record every new handle starts with,
// lookups by id and machine or by name, and the generic record operations.

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

// Architecture records are constants that form a chain, starting at the first ARM row and linked
// through next, and a handle refers to one by pointer. Lookups walk that chain from the front and
// return the first record that accepts the request, so chain order decides between several
// candidates. Selecting or attaching a record stores its address in the handle, and the small
// accessors read through that pointer without testing it. Name matching and compatibility go
// through function pointers in the record, for which the generic versions stand at the end.
const oxl_arch_descriptor oxl_unknown_arch = {
    32, 32, 8, OXL_ARCH_UNKNOWN, 0, "unknown", "unknown", 2, true,
    oxl_arch_compat_by_mach, oxl_arch_match_name, oxl_arch_zero_fill, nullptr, 0,
};

namespace {

// Machine 0 also asks for the architecture's default: it matches a record whose mach is 0 or the
// one marked is_default, whichever comes first in the chain.
bool record_matches(const oxl_arch_descriptor *r, int arch, std::uint64_t mach) {
  return r->arch == arch && (r->mach == mach || (mach == 0 && r->is_default));
}

}  // namespace

const oxl_arch_descriptor *oxl_arch_list() { return &arm_arch_rows[0]; }

const oxl_arch_descriptor *oxl_find_arch_record(int arch, std::uint64_t mach) {
  for (const oxl_arch_descriptor *r = oxl_arch_list(); r != nullptr; r = r->next)
    if (record_matches(r, arch, mach)) return r;
  return nullptr;
}

bool oxl_select_arch_mach(oxl *handle, int arch, std::uint64_t mach) {
  const oxl_arch_descriptor *r = oxl_find_arch_record(arch, mach);
  if (r == nullptr) {
    // A failed selection still changes the handle: its former record is replaced, so the accessors
    // keep a record to read.
    handle->arch_info = &oxl_unknown_arch;
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  handle->arch_info = r;
  return true;
}

const char *oxl_arch_mach_label(int arch, std::uint64_t mach) {
  const oxl_arch_descriptor *r = oxl_find_arch_record(arch, mach);
  return r != nullptr ? r->printable_name : "UNKNOWN!";
}

unsigned int oxl_arch_mach_bytes_per_unit(int arch, std::uint64_t mach) {
  // The records never change, so the answer for the machine last asked
  // about is kept: a link asks for every relocated field, always for the
  // same machine, and the search walks the records each time.
  struct last_answer {
    bool known = false;
    int arch = 0;
    std::uint64_t mach = 0;
    unsigned int bytes = 1;
  };
  // Each thread keeps its own answer, so no lock is needed. The known flag stops a first query for
  // architecture 0, machine 0 from matching the zeroed fields.
  thread_local last_answer last;
  if (last.known && last.arch == arch && last.mach == mach) return last.bytes;
  const oxl_arch_descriptor *r = oxl_find_arch_record(arch, mach);
  // A record with 16-bit bytes gives 16 / 8 = 2. A pair without a record counts as 1, and that
  // answer is kept as well.
  const unsigned int bytes = r != nullptr ? static_cast<unsigned int>(r->bits_per_byte / 8) : 1;
  last = {true, arch, mach, bytes};
  return bytes;
}

unsigned int oxl_bytes_per_unit(const oxl *handle, const asection *sec) {
  // An ELF section flagged as sized in octets has one octet per unit whatever the machine is. A
  // null section falls through to the machine's own answer.
  if (handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF && sec != nullptr &&
      (sec->flags & SEC_SIZES_IN_OCTETS) != 0)
    return 1;
  return oxl_arch_mach_bytes_per_unit(oxl_handle_arch(handle), oxl_handle_mach(handle));
}

const oxl_arch_descriptor *oxl_find_arch_by_string(const char *text) {
  for (const oxl_arch_descriptor *r = oxl_arch_list(); r != nullptr; r = r->next)
    if (r->scan(r, text)) return r;
  return nullptr;
}

// The array is a new heap block handed to the caller, closed by a null pointer. The strings in it
// still belong to the records and must not be freed.
const char **oxl_list_arch_names() {
  std::size_t n = 0;
  for (const oxl_arch_descriptor *r = oxl_arch_list(); r != nullptr; r = r->next) n++;
  auto **names = static_cast<const char **>(oxl_heap_alloc((n + 1) * sizeof(char *)));
  if (names == nullptr) return nullptr;
  std::size_t i = 0;
  for (const oxl_arch_descriptor *r = oxl_arch_list(); r != nullptr; r = r->next)
    names[i++] = r->printable_name;
  names[i] = nullptr;
  return names;
}

const oxl_arch_descriptor *oxl_pick_compatible_arch(const oxl *a, const oxl *b,
                                                    bool accept_unknown) {
  const oxl_arch_descriptor *ra = a->arch_info;
  const oxl_arch_descriptor *rb = b->arch_info;
  // With both sides known, the first handle's record decides through its own hook.
  if (ra->arch != OXL_ARCH_UNKNOWN && rb->arch != OXL_ARCH_UNKNOWN) return ra->compatible(ra, rb);
  // If both are unknown, a is taken as the unknown one, and an accepted result is then b's unknown
  // record.
  const oxl *unknown = ra->arch == OXL_ARCH_UNKNOWN ? a : b;
  const oxl *other = unknown == a ? b : a;
  unsigned int plugin = unknown->state.plugin_state;
  if (accept_unknown || plugin == OXL_PLUGIN_CLAIMED || plugin == OXL_PLUGIN_CLAIMED_IDLE ||
      (unknown->xvec != nullptr && std::strcmp(unknown->xvec->name, "binary") == 0))
    return other->arch_info;
  return nullptr;
}

void oxl_attach_arch_info(oxl *handle, const oxl_arch_descriptor *record) { handle->arch_info = record; }

int oxl_handle_arch(const oxl *handle) { return handle->arch_info->arch; }
std::uint64_t oxl_handle_mach(const oxl *handle) { return handle->arch_info->mach; }
int oxl_handle_bits_per_byte(const oxl *handle) { return handle->arch_info->bits_per_byte; }
int oxl_handle_address_bits(const oxl *handle) { return handle->arch_info->bits_per_address; }
const oxl_arch_descriptor *oxl_handle_arch_record(const oxl *handle) { return handle->arch_info; }
const char *oxl_handle_arch_label(const oxl *handle) { return handle->arch_info->printable_name; }

bool oxl_arch_set_refused(oxl *, int, std::uint64_t) {
  oxl_set_error(OXL_E_BAD_OPERATION);
  return false;
}

const oxl_arch_descriptor *oxl_arch_compat_by_mach(const oxl_arch_descriptor *a,
                                                   const oxl_arch_descriptor *b) {
  // Records of different word size never combine, even within one architecture.
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word) return nullptr;
  // The higher machine number wins; on a tie the second record is returned.
  return a->mach > b->mach ? a : b;
}

bool oxl_arch_match_name(const oxl_arch_descriptor *record, const char *text) {
  if (record->is_default && strcasecmp(text, record->arch_name) == 0) return true;
  if (strcasecmp(text, record->printable_name) == 0) return true;

  // The architecture name, an optional ':', then the printable name with
  // any colon of its own left out.
  std::size_t alen = std::strlen(record->arch_name);
  // With arch_name "foo" and printable_name "foo:v2", this accepts "foo:foov2" and "foofoov2";
  // plain "foo:v2" has already matched above.
  if (strncasecmp(text, record->arch_name, alen) == 0) {
    const char *rest = text + alen;
    if (*rest == ':') rest++;
    const char *printable = record->printable_name;
    const char *colon = std::strchr(printable, ':');
    if (colon == nullptr) {
      if (strcasecmp(rest, printable) == 0) return true;
    } else {
      std::size_t before = static_cast<std::size_t>(colon - printable);
      // The first comparison proves that rest has at least that many characters, so rest + before
      // stays inside the string.
      if (strncasecmp(rest, printable, before) == 0 && strcasecmp(rest + before, colon + 1) == 0)
        return true;
    }
  }

  // What remains is a case-sensitive match for the default record only: a leading part of
  // arch_name, with an optional colon at its end. For "arm", the text "ar" stops at common = 2 on
  // the terminator and is accepted.
  std::size_t common = 0;
  while (text[common] != '\0' && text[common] == record->arch_name[common]) common++;
  const char *p = text + common;
  if (*p == ':') p++;
  return *p == '\0' && record->is_default;
}

void *oxl_arch_zero_fill(oxl_size_type count, bool, bool) { return oxl_heap_alloc_zeroed(count); }
