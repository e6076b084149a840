// The generic relocated-contents operation (a section's bytes with its
// relocations applied through the howto engine, problems reported through
// the link callbacks) and the small generic link slots around it.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// A section whose contents a link drops: its output is the absolute
// section, and no merge or symbols-only editor owns it.
bool is_discarded(const asection *s) {
  // The absolute section itself is not discarded, nor is a section without an output section yet.
  // The edit kinds matter because such sections also point at the absolute section while their
  // contents or symbols are still in use.
  return s != nullptr && !oxl_is_abs_section(s) && s->output_section != nullptr &&
         oxl_is_abs_section(s->output_section) && s->edit_kind != SEC_EDIT_MERGE &&
         s->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

// The throw-away link of the debug readers is recognised by its input list
// starting with its own output handle.
bool is_self_link(const oxl_link_info *info) {
  // The null test keeps a link with neither inputs nor output from passing as a self link.
  return info->input_handles != nullptr && info->input_handles == info->output_handle;
}

template <typename... Args>
void print_error(const oxl_link_info *info, const char *format, Args... args) {
  if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

const char *symbol_name(const asymbol *sym) {
  return sym != nullptr && sym->name != nullptr ? sym->name : "";
}

}  // namespace

asection *_oxl_link_order_input_section(oxl_link_order *order) {
  if (order == nullptr || order->order_kind != OXL_LINK_ORDER_INDIRECT) return nullptr;
  return order->input_section;
}

// Returns the section's bytes with relocations applied, or null on failure. If data is null, the
// buffer is allocated by the read and passes to the caller on success; a buffer supplied by the
// caller is not freed here, even on failure. For relocatable output the relocations are also
// handed to the output section.
oxl_byte *_oxl_generic_relocated_section_contents(oxl *handle, oxl_link_info *info,
                                                  oxl_link_order *order, oxl_byte *data,
                                                  bool relocatable, asymbol **symbols) {
  asection *input_section = _oxl_link_order_input_section(order);
  if (input_section == nullptr || input_section->owner == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  oxl *input = input_section->owner;
  const oxl_link_callback_table *cb = info->callbacks;

  const long reloc_size = input->xvec->relocs_storage_size(input, input_section);
  if (reloc_size < 0) return nullptr;

  oxl_byte *orig_data = data;
  if (!oxl_read_full_section(input, input_section, &data)) return nullptr;
  if (data == nullptr) return nullptr;
  if (reloc_size == 0) return data;

  arelent **relocs = static_cast<arelent **>(oxl_heap_alloc(static_cast<oxl_size_type>(reloc_size)));
  // Frees the relocation vector and, if the caller supplied no buffer, the contents read here.
  // orig_data keeps the caller's pointer because the read may change data.
  const auto error_path = [&]() -> oxl_byte * {
    std::free(relocs);
    if (orig_data == nullptr) std::free(data);
    return nullptr;
  };
  if (relocs == nullptr) return error_path();

  const long count = input->xvec->read_section_relocs(input, input_section, relocs, symbols);
  if (count < 0) return error_path();
  if (count == 0 || relocs[0] == nullptr) {
    std::free(relocs);
    return data;
  }

  for (long i = 0; i < count && relocs[i] != nullptr; ++i) {
    arelent *reloc = relocs[i];
    char *message = nullptr;
    asymbol *sym = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
    if (sym == nullptr) {
      print_error(info, "%X%P: %pB(%pA): error: relocation for offset %V has no value\n", handle,
                  input_section, reloc->address);
      // The caller learns why the section could not be relocated.
      oxl_set_error(OXL_E_INVALID_VALUE);
      return error_path();
    }
    asection *sym_sec = sym->section;
    oxl_reloc_status_type status;
    // Covers symbols in dropped sections and, for a debug reader's self link, undefined symbols
    // met in debug sections. Such references are neutralised, not reported.
    if (is_discarded(sym_sec) ||
        (oxl_is_und_section(sym_sec) && (input_section->flags & SEC_DEBUG_INFO) != 0 &&
         is_self_link(info))) {
      oxl_size_type octets;
      // The address counts target units, so address 3 with two bytes per unit gives octet 6; a
      // product that overflows leaves the contents untouched. This must run before the howto is
      // replaced below, as it needs the original field description.
      if (reloc->howto != nullptr &&
          !__builtin_mul_overflow(reloc->address,
                                  static_cast<oxl_size_type>(oxl_bytes_per_unit(input, input_section)),
                                  &octets))
        _oxl_neutralise_reloc_field(reloc->howto, input, input_section, data, octets);
      // Turns the relocation into a harmless one against the absolute symbol, so that relocatable
      // output can still carry it without naming the dropped section.
      reloc->sym_ptr_ptr = oxl_abs_section_ptr->symbol_ptr_ptr;
      reloc->addend = 0;
      reloc->howto = &oxl_howto_unused;
      status = OXL_RS_DONE;
    } else {
      // The output handle is passed for relocatable output and null for a final link, which tells
      // the engine which of the two it is doing.
      status = oxl_apply_reloc_to_contents(input, reloc, data, input_section,
                                           relocatable ? handle : nullptr, &message);
    }

    if (relocatable) {
      asection *os = input_section->output_section;
      if (os != nullptr && os->orelocation != nullptr) {
        // reloc_count serves as the next free index, so the array must have been allocated with
        // room for these entries beforehand. The pointer is stored, not a copy, and freeing the
        // relocs vector later leaves the relocation itself alone.
        os->orelocation[os->reloc_count] = reloc;
        os->reloc_count++;
      }
    }

    // An out-of-range or unsupported relocation ends the section with an error. Overflow,
    // undefined symbols, risky relocations and unknown status values are reported and the loop
    // goes on, so one pass can show several problems.
    switch (status) {
      case OXL_RS_DONE: break;
      case OXL_RS_FIELD_OVERFLOW:
        if (cb != nullptr && cb->report_field_overflow != nullptr)
          cb->report_field_overflow(info, nullptr, symbol_name(sym),
                                    reloc->howto != nullptr ? reloc->howto->reloc_name : "",
                                    reloc->addend, input, input_section, reloc->address);
        break;
      case OXL_RS_OUTSIDE_SECTION:
        print_error(info, "%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", handle,
                    input_section, reloc);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return error_path();
      case OXL_RS_UNSUPPORTED:
        print_error(info, "%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", handle,
                    input_section, reloc);
        oxl_set_error(OXL_E_UNSUPPORTED);
        return error_path();
      case OXL_RS_SYMBOL_UNDEFINED:
        if (cb != nullptr && cb->report_undefined_reference != nullptr)
          cb->report_undefined_reference(info, symbol_name(sym), input, input_section,
                                         reloc->address, true);
        break;
      case OXL_RS_RISKY:
        OXL_ASSERT_AT("reloc.c", message != nullptr);
        if (cb != nullptr && cb->report_risky_reloc != nullptr)
          cb->report_risky_reloc(info, message != nullptr ? message : "", input,
                                 input_section, reloc->address);
        break;
      default:
        print_error(info,
                    "%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n",
                    handle, input_section, reloc, static_cast<unsigned>(status));
        break;
    }
  }
  std::free(relocs);
  return data;
}

// Changes no code and clears again so that the caller makes no further pass. Combining relaxation
// with relocatable output is reported through the callback, yet the result is still true.
bool _oxl_generic_relax_one_section(oxl *, asection *, oxl_link_info *info, bool *again) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE)
    print_error(info, "%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _oxl_generic_collect_unused_sections(oxl *, oxl_link_info *) { return true; }

// Null flags mean no constraint and match; a real constraint is refused with a message.
bool _oxl_generic_match_section_flags(oxl_link_info *, oxl_section_flag_info *flags,
                                      asection *) {
  if (flags == nullptr) return true;
  _oxl_emit_message("INPUT_SECTION_FLAGS are not supported");
  return false;
}

bool _oxl_generic_merge_like_sections(oxl *, oxl_link_info *) { return true; }

// Takes over the pointer without copying the array and keeps SEC_HAS_RELOCS in step with the
// count, so a count of zero clears the flag.
void _oxl_generic_set_section_relocs(oxl *, asection *sec, arelent **relocs,
                                     unsigned int count) {
  sec->orelocation = relocs;
  sec->reloc_count = count;
  if (count != 0)
    sec->flags |= SEC_HAS_RELOCS;
  else
    sec->flags &= ~SEC_HAS_RELOCS;
}

// Returns null after setting the error, so a howto lookup can return this call's result directly
// as its failure.
const reloc_howto_type *_oxl_report_unknown_reloc_type(oxl *handle, asection *sec,
                                                       unsigned int type) {
  _oxl_emit_message("%pB: unrecognized relocation type %#x in section `%pA'", handle, type, sec);
  _oxl_emit_message("is this version of the linker - %s - out of date ?", OXL_RELEASE_TEXT);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return nullptr;
}
