// Object attributes carried from one file to another: the copy that a copy
// of a file makes, and the generic steps a back end's attribute merge uses
// for Tag_compatibility and for tags it does not know.

#include <cstring>

#include "objlib/elf/elf_support.h"
#include "oxl_link.h"

namespace {

void report_add_failure() { oxl_print_error_line("error adding attribute"); }

bool same_text(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Asks the blamed file's back end whether an unknown tag may be ignored; a
// back end without attribute rules has nothing to object to.
bool unknown_tag_allowed(oxl *blamed, unsigned tag) {
  bool (*hook)(oxl *, unsigned) = elf_backend_of(blamed)->attributes_unknown_tag;
  return hook == nullptr || hook(blamed, tag);
}

bool add_listed(oxl *ohandle, unsigned vendor, const elf_attr_list_node &node) {
  switch (node.attr.kind & (ATTR_HAS_INT | ATTR_HAS_TEXT)) {
    case ATTR_HAS_INT:
      return oxl_elf_add_obj_attr_int(ohandle, vendor, node.tag, node.attr.int_value) != nullptr;
    case ATTR_HAS_TEXT:
      return oxl_elf_add_obj_attr_string(ohandle, vendor, node.tag, or_empty(node.attr.text)) != nullptr;
    case ATTR_HAS_INT | ATTR_HAS_TEXT:
      return oxl_elf_add_obj_attr_int_string(ohandle, vendor, node.tag, node.attr.int_value, or_empty(node.attr.text)) !=
             nullptr;
    default:
      _oxl_fatal_internal_error("elf-attrs", __LINE__, "void _oxl_elf_copy_obj_attributes(oxl *, oxl *)");
  }
}

}  // namespace

void _oxl_elf_copy_obj_attributes(oxl *ihandle, oxl *ohandle) {
  if (ihandle->xvec->flavour != OXL_FLAVOUR_ELF || ohandle->xvec->flavour != OXL_FLAVOUR_ELF) return;
  const elf_file_data *in = elf_data(ihandle);
  elf_file_data *out = elf_data(ohandle);
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    // An input without the vendor's table has every known value empty, and
    // so has an output without one: nothing to copy then.
    const elf_attr_value *known_in = elf_known_attributes(in, vendor);
    elf_attr_value *known_out = nullptr;
    if (in->known_attribute_tables[vendor] != nullptr || out->known_attribute_tables[vendor] != nullptr) {
      known_out = elf_known_attributes_to_set(ohandle, vendor);
      if (known_out == nullptr) report_add_failure();
    }
    for (unsigned tag = 2; known_out != nullptr && tag < ATTR_KNOWN_TAGS; tag++) {
      const elf_attr_value &i = known_in[tag];
      elf_attr_value &o = known_out[tag];
      o.kind = i.kind;
      o.int_value = i.int_value;
      if (i.text != nullptr && i.text[0] != '\0') {
        o.text = _oxl_elf_attr_strdup(ohandle, i.text);
        if (o.text == nullptr) report_add_failure();
      }
    }
    for (const elf_attr_list_node *n = in->other_attributes[vendor]; n != nullptr; n = n->next)
      if (!add_listed(ohandle, vendor, *n)) report_add_failure();
  }
}

bool _oxl_elf_merge_attr_compat(oxl *ihandle, oxl_link_info *info) {
  oxl *ohandle = info != nullptr ? info->output_handle : nullptr;
  if (ohandle == nullptr) return true;
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    const elf_attr_value &i = elf_known_attributes(elf_data(ihandle), vendor)[Tag_compatibility];
    const elf_attr_value &o = elf_known_attributes(elf_data(ohandle), vendor)[Tag_compatibility];
    const char *itext = or_empty(i.text);
    const char *otext = or_empty(o.text);
    if (i.int_value != 0 && std::strcmp(itext, "gnu") != 0) {
      _oxl_emit_message("error: %pB: object has vendor-specific contents that must be processed by the '%s' toolchain",
                        ihandle, itext);
      return false;
    }
    if (i.int_value != o.int_value || (i.int_value != 0 && std::strcmp(itext, otext) != 0)) {
      _oxl_emit_message("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", ihandle,
                        static_cast<int>(i.int_value), itext, static_cast<int>(o.int_value), otext);
      return false;
    }
  }
  return true;
}

bool _oxl_elf_merge_unknown_low_attrs(oxl *ihandle, oxl *ohandle, unsigned tag) {
  if (tag >= ATTR_KNOWN_TAGS) return true;
  const elf_attr_value &i = elf_known_attributes(elf_data(ihandle), ATTR_VENDOR_CPU)[tag];
  const elf_attr_value &o = elf_known_attributes(elf_data(ohandle), ATTR_VENDOR_CPU)[tag];
  bool result = true;
  if (o.int_value != 0 || o.text != nullptr)
    result = unknown_tag_allowed(ohandle, tag);
  else if (i.int_value != 0 || i.text != nullptr)
    result = unknown_tag_allowed(ihandle, tag);
  if (i.int_value != o.int_value || !same_text(i.text, o.text)) {
    // An output without the table holds the empty value already.
    if (elf_data(ohandle)->known_attribute_tables[ATTR_VENDOR_CPU] != nullptr) {
      elf_attr_value *table = elf_known_attributes_to_set(ohandle, ATTR_VENDOR_CPU);
      if (table == nullptr) return false;
      table[tag].int_value = 0;
      table[tag].text = nullptr;
    }
  }
  return result;
}

// Both lists are in ascending tag order; a tag only one side has, or that
// the two sides give different values, leaves the output, and the file it
// came from is asked whether that is acceptable.
bool _oxl_elf_merge_unknown_list_attrs(oxl *ihandle, oxl *ohandle) {
  const elf_attr_list_node *in = elf_data(ihandle)->other_attributes[ATTR_VENDOR_CPU];
  elf_attr_list_node **link = elf_other_attributes_to_set(ohandle, ATTR_VENDOR_CPU);
  if (link == nullptr) return false;
  bool result = true;
  while (in != nullptr || *link != nullptr) {
    elf_attr_list_node *out = *link;
    oxl *blamed;
    unsigned tag;
    if (out != nullptr && (in == nullptr || out->tag < in->tag)) {
      *link = out->next;
      blamed = ohandle;
      tag = out->tag;
    } else if (out == nullptr || in->tag < out->tag) {
      blamed = ihandle;
      tag = in->tag;
      in = in->next;
    } else {
      blamed = ohandle;
      tag = out->tag;
      if (in->attr.int_value != out->attr.int_value || !same_text(in->attr.text, out->attr.text)) {
        *link = out->next;
      } else {
        link = &out->next;
        in = in->next;
      }
    }
    if (result) result = unknown_tag_allowed(blamed, tag);
  }
  return result;
}
