// The "plugin" target vector: shared-object plugins, loaded with dlopen and
// started through their `onload` entry point with a transfer vector of
// callbacks, claim files that no built-in format reads and report their
// symbols. A claimed file that also carries an object-only section (a mixed
// object) adds that object's global symbols. Nothing here runs until a
// program names itself or a plugin file.

#include <cerrno>
#include <initializer_list>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "objlib/core/core_internal.h"
#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_formats.h"
#include "oxl_targets.h"
#include "util/filenames.h"
#include "objlib/link/generic_link_slots.h"

namespace {

// Offers a file handle to external plugins and, when one claims it, presents the reported symbols
// as an ordinary symbol table. A probe tries either the one named plugin or the list found in the
// plugin directories, and plugin_try_load takes each through load, onload and claim. The callbacks
// do not say which plugin is calling, so current_plugin must point at the entry being loaded
// before onload runs. What the plugin reports hangs from the handle's format_data until the table
// reader turns it into asymbols placed in shared fixed sections. Those sections are filled in by
// the calls that set the program or plugin name, so one of these has to come before probing.
struct plugin_list_entry {
  // Both hooks are cleared before onload and filled by the registration callbacks while it runs,
  // so they describe the latest load only. When both are set, the v2 hook is the one called.
  plugin_claim_file_fn claim_file;
  plugin_claim_file_v2_fn claim_file_v2;
  bool has_symbol_type;       // the plugin reports symbols through add-symbols v2
  // A strdup copy of the path, owned by the entry; find_known_plugin compares it so that a path is
  // not entered twice.
  char *plugin_name;
  plugin_list_entry *next;
};

// What a claimed handle holds: the plugin's symbols (owned by the plugin)
// and the global symbols of an object-only section.
struct plugin_file_data {
  // Held at 0 when the plugin passed a null array or a count that is not positive, so a loop over
  // syms needs no null check.
  std::int32_t nsyms;
  const plugin_symbol *syms;
  // Counts the filled slots of object_only_syms, which can be fewer than the slots allocated
  // because some symbols are skipped.
  std::int32_t object_only_nsyms;
  asymbol **object_only_syms;
  // Whether the plugin reported symbol types; kept per handle because the
  // current plugin changes with every file probed.
  bool typed;
};

// Process-wide state; one thread probes at a time.
const char *plugin_program_name;
// A plugin named here takes precedence over the directory search.
const char *plugin_name;
// It is -1 until the directories have been searched, then 0 or 1. Storing 0 for an empty result
// keeps later probes from searching again.
int has_plugin_list = -1;
// When set, this callback replaces the plugin loading below: plugin_probe_object returns its
// verdict without looking at plugin_state.
oxl_linker_plugin_recognizer ld_plugin_recognizer;
plugin_list_entry *plugin_list;
// The entry the callbacks write to. It is null until a first plugin has been entered, which is why
// the callbacks test it.
plugin_list_entry *current_plugin;

// The sections plugin symbols are put in.
asection fake_text_section;
asection fake_data_section;
asection fake_bss_section;
asection fake_common_section;

// The sections are shared between claimed handles, so they are filled only once; both name setters
// call this, and later calls return at the flag.
void set_up_fake_sections() {
  static bool done;
  if (done) return;
  done = true;
  fake_text_section.name = "plug";
  fake_text_section.flags = SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS | SEC_EXECUTABLE;
  fake_data_section.name = "plug";
  fake_data_section.flags = SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS | SEC_INIT_DATA;
  fake_bss_section.name = "plug";
  fake_bss_section.flags = SEC_OCCUPIES_MEMORY;
  fake_common_section.name = nullptr;
  fake_common_section.flags = SEC_COMMON_SYMBOLS;
  for (asection *s : {&fake_text_section, &fake_data_section, &fake_bss_section,
                      &fake_common_section}) {
    // Each section is its own output section, so code that follows output_section from a plugin
    // symbol finds a valid pointer.
    s->output_section = s;
    s->symbol = nullptr;
  }
}

// The file whose bytes a plugin reads: the handle, or its outermost
// containing archive that is not thin.
oxl *outermost_normal_archive(oxl *handle) {
  // The walk stops below a thin archive because its members are files of their own. For a member m
  // of normal archive A, itself listed in thin archive T, the result is A; for a direct member of
  // T it is the member itself.
  oxl *io = handle;
  while (io->my_archive != nullptr && !io->my_archive->state.is_thin_archive) io = io->my_archive;
  return io;
}

// Prints to standard output and adds the newline itself. The level is ignored, so an error message
// does not stop the load.
int plugin_message(int level, const char *format, ...) {
  (void)level;
  va_list ap;
  va_start(ap, format);
  std::printf("oxl plugin: ");
  std::vprintf(format, ap);
  std::putchar('\n');
  va_end(ap);
  return 0;
}

// Meant to be called from inside onload, when plugin_try_load has already made the entry current;
// the hook is read once onload returns.
int plugin_register_claim_file(plugin_claim_file_fn hook) {
  if (current_plugin != nullptr) current_plugin->claim_file = hook;
  return 0;
}

int plugin_register_claim_file_v2(plugin_claim_file_v2_fn hook) {
  if (current_plugin != nullptr) current_plugin->claim_file_v2 = hook;
  return 0;
}

// The global symbols of the object-only section of a mixed object, as
// symbols of the claimed handle in the plugin's fixed sections.
void add_object_only_symbols(oxl *handle, plugin_file_data *data) {
  oxl *obj;
  oxl *opened = nullptr;
  // An archive member, or a handle that already has sections, is examined in place. Any other file
  // is opened again by name on a separate handle, which has to be closed on each path out of this
  // function.
  if (handle->sections != nullptr || handle->my_archive != nullptr) {
    if (!oxl_recognize_format(handle, OXL_KIND_OBJECT)) {
      _oxl_emit_message("%pB: invalid file to extract object only section: %s", handle,
                        oxl_error_text(oxl_last_error()));
      return;
    }
    obj = handle;
  } else {
    opened = oxl_open_for_read(handle->filename, nullptr);
    if (opened == nullptr) {
      _oxl_emit_message("%s: failed to open to extract object only section: %s", handle->filename,
                        oxl_error_text(oxl_last_error()));
      return;
    }
    // This failure is silent: a claimed file need not be an object at all, and then it has no
    // object-only part to add.
    if (!oxl_recognize_format(opened, OXL_KIND_OBJECT)) {
      oxl_close_handle(opened);
      return;
    }
    obj = opened;
  }
  if (obj->state.lto_class != OXL_LTO_MIXED || (obj->flags & OXL_FILE_HAS_SYMBOLS) == 0) {
    if (opened != nullptr) oxl_close_handle(opened);
    return;
  }
  // From here on both the extracted file and the path string belong to this function, which
  // unlinks the one and frees the other on success and failure alike.
  char *path = oxl_dump_object_only_section(obj);
  if (path == nullptr) {
    _oxl_emit_message("%pB: failed to extract object only section: %s", handle,
                      oxl_error_text(oxl_last_error()));
    if (opened != nullptr) oxl_close_handle(opened);
    return;
  }
  if (opened != nullptr) oxl_close_handle(opened);

  oxl *inner = oxl_open_for_read(path, nullptr);
  if (inner == nullptr || !oxl_recognize_format(inner, OXL_KIND_OBJECT)) {
    _oxl_emit_message("%pB: failed to open object only section: %s", handle,
                      oxl_error_text(oxl_last_error()));
    if (inner != nullptr) oxl_close_handle(inner);
    unlink(path);
    std::free(path);
    return;
  }
  long storage = inner->xvec->symtab_storage_size(inner);
  if (storage < 0) {
    _oxl_emit_message("%pB: failed to get symbol table in object only section: %s", handle,
                      oxl_error_text(oxl_last_error()));
  } else {
    // One pointer more than asked for keeps the request above zero even when storage is 0. If
    // malloc fails, count becomes -1 and the array allocation and the loop are both skipped.
    auto **syms = static_cast<asymbol **>(std::malloc(static_cast<std::size_t>(storage) + sizeof(asymbol *)));
    long count = syms != nullptr ? inner->xvec->read_symbol_table(inner, syms) : -1;
    // Room for count entries is an upper bound, since the loop drops some symbols. If this
    // allocation fails the pointer stays null and the loop does not run.
    if (count > 0) {
      data->object_only_syms = static_cast<asymbol **>(
          oxl_handle_alloc(handle, static_cast<oxl_size_type>(count) * sizeof(asymbol *)));
    }
    for (long i = 0; i < count && data->object_only_syms != nullptr; i++) {
      asymbol *s = syms[i];
      asection *sec;
      if (s->section == nullptr) continue;
      // Common and undefined symbols are recognized by section first, so they are kept whatever
      // their flags say. A defined symbol is kept only when global, weak or unique; the rest are
      // skipped.
      if (oxl_is_com_section(s->section)) {
        sec = &fake_common_section;
      } else if (oxl_is_und_section(s->section)) {
        sec = oxl_und_section_ptr;
      } else if ((s->flags & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0) {
        // The order matters, as code is usually loadable too: executable sections become text,
        // other loadable ones data, and what is left becomes bss.
        if ((s->section->flags & SEC_EXECUTABLE) != 0)
          sec = &fake_text_section;
        else if ((s->section->flags & SEC_LOADABLE) != 0)
          sec = &fake_data_section;
        else
          sec = &fake_bss_section;
      } else {
        continue;
      }
      // The symbol and its name are copied into the claimed handle's memory because inner, which
      // holds the originals, is closed below. Running out of memory ends the loop, and the symbols
      // copied so far stay counted.
      auto *copy = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, sizeof(asymbol)));
      if (copy == nullptr) break;
      char *name = static_cast<char *>(oxl_handle_alloc(handle, std::strlen(s->name) + 1));
      if (name == nullptr) break;
      std::strcpy(name, s->name);
      *copy = asymbol{handle, name, 0, s->flags, sec, {nullptr}};
      data->object_only_syms[data->object_only_nsyms++] = copy;
    }
    std::free(syms);
  }
  oxl_close_handle(inner);
  unlink(path);
  std::free(path);
}

// Does the work of both callback versions. Only a failure to allocate the record is returned as an
// error; trouble with the object-only section leaves the plugin's own symbols in place.
int add_symbols(void *claimed, int nsyms, const plugin_symbol *syms) {
  auto *handle = static_cast<oxl *>(claimed);
  auto *data =
      static_cast<plugin_file_data *>(oxl_handle_alloc_zeroed(handle, sizeof(plugin_file_data)));
  if (data == nullptr) return PLUGIN_ERROR;
  data->nsyms = nsyms > 0 && syms != nullptr ? nsyms : 0;
  // Only the pointer is stored, so the array and its strings must stay valid for as long as the
  // handle's symbols are used.
  data->syms = syms;
  data->typed = current_plugin != nullptr && current_plugin->has_symbol_type;
  handle->format_data = data;
  add_object_only_symbols(handle, data);
  // The sum of both sources decides, so a file whose only symbols come from the object-only
  // section is marked too.
  if (data->nsyms + data->object_only_nsyms != 0) handle->flags |= OXL_FILE_HAS_SYMBOLS;
  return PLUGIN_OK;
}

int plugin_add_symbols(void *handle, int nsyms, const plugin_symbol *syms) {
  return add_symbols(handle, nsyms, syms);
}

// The flag has to be raised before add_symbols, which copies it into the handle's record.
int plugin_add_symbols_v2(void *handle, int nsyms, const plugin_symbol *syms) {
  if (current_plugin != nullptr) current_plugin->has_symbol_type = true;
  return add_symbols(handle, nsyms, syms);
}

// Paths are compared as strings, so two spellings of the same file count as two plugins.
plugin_list_entry *find_known_plugin(const char *name) {
  for (plugin_list_entry *p = plugin_list; p != nullptr; p = p->next)
    if (std::strcmp(p->plugin_name, name) == 0) return p;
  return nullptr;
}

// Loads a plugin and, unless only registering it, offers it the handle.
// 1 when it claimed the file. The plugin stays mapped after the handle is
// done with it (RTLD_NODELETE): the symbols it reported are its own memory
// and the claimed handle keeps pointing at them.
int plugin_try_load(const char *pname, plugin_list_entry *known, oxl *handle, bool register_only) {
  // The previous plugin's entry is wiped before dlopen, so even a failed load leaves no old hooks
  // in it.
  if (current_plugin != nullptr) {
    current_plugin->claim_file = nullptr;
    current_plugin->claim_file_v2 = nullptr;
    current_plugin->has_symbol_type = false;
  }
  // RTLD_NOW resolves the plugin's undefined symbols here, so a missing function fails this call
  // and not a later one in the middle of a claim.
  void *plugin_handle = dlopen(pname, RTLD_NOW | RTLD_NODELETE);
  if (plugin_handle == nullptr) {
    // During the directory search a file that cannot be loaded is passed over quietly; a plugin
    // wanted for a handle gets a message.
    if (!register_only) {
      const char *reason = dlerror();
      _oxl_emit_message("Failed to load plugin '%s', reason: %s\n", pname,
                        reason != nullptr ? reason : "unknown");
    }
    return 0;
  }
  // A plugin named by path arrives here with null for each handle probed; the lookup lets the
  // repeated loads share one entry.
  if (known == nullptr) known = find_known_plugin(pname);
  if (known == nullptr) {
    known = static_cast<plugin_list_entry *>(std::calloc(1, sizeof(plugin_list_entry)));
    char *copy = known != nullptr ? strdup(pname) : nullptr;
    // copy is null when either allocation failed, so one test covers both, and free accepts a null
    // known. Nothing is in the list yet that would need unlinking.
    if (copy == nullptr) {
      std::free(known);
      dlclose(plugin_handle);
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return 0;
    }
    known->plugin_name = copy;
    known->next = plugin_list;
    plugin_list = known;
    _oxl_plugins_loaded = true;
  }
  // The callbacks find the entry through this pointer, so it is set before onload. The resets keep
  // hooks registered for an earlier file from counting when this onload registers none.
  current_plugin = known;
  known->claim_file = nullptr;
  known->claim_file_v2 = nullptr;
  known->has_symbol_type = false;
  // Registration ends before handle is touched, which is what lets build_plugin_list pass a null
  // handle.
  if (register_only) {
    dlclose(plugin_handle);
    return 0;
  }

  auto onload = reinterpret_cast<plugin_onload_fn>(dlsym(plugin_handle, "onload"));
  if (onload == nullptr) {
    dlclose(plugin_handle);
    return 0;
  }
  // The end tag marks the last entry for the plugin. The array is on the stack, so it is valid
  // only during the onload call.
  plugin_transfer_entry tv[6];
  tv[0].tag = PLUGIN_TV_MESSAGE;
  tv[0].u.message = plugin_message;
  tv[1].tag = PLUGIN_TV_REGISTER_CLAIM_FILE;
  tv[1].u.register_claim_file = plugin_register_claim_file;
  tv[2].tag = PLUGIN_TV_REGISTER_CLAIM_FILE_V2;
  tv[2].u.register_claim_file_v2 = plugin_register_claim_file_v2;
  tv[3].tag = PLUGIN_TV_ADD_SYMBOLS;
  tv[3].u.add_symbols = plugin_add_symbols;
  tv[4].tag = PLUGIN_TV_ADD_SYMBOLS_V2;
  tv[4].u.add_symbols = plugin_add_symbols_v2;
  tv[5].tag = PLUGIN_TV_END;
  tv[5].u.value = 0;
  if (onload(tv) != 0) {
    dlclose(plugin_handle);
    return 0;
  }

  // The plugin has now run for this handle, so the state leaves UNTRIED. Setting it before the
  // claim hook also means that a nested probe of the same handle does not start a plugin again.
  handle->state.plugin_state = OXL_PLUGIN_REFUSED;
  if (known->claim_file == nullptr && known->claim_file_v2 == nullptr) {
    dlclose(plugin_handle);
    return 0;
  }
  plugin_input_file file;
  // Starting at 0 makes a hook that writes nothing, or an input that cannot be opened, count as a
  // refusal.
  int claimed = 0;
  if (oxl_plugin_open_input(handle, &file)) {
    if (known->claim_file_v2 != nullptr)
      known->claim_file_v2(&file, &claimed, 0);
    else
      known->claim_file(&file, &claimed);
    // The handle is passed only for an archive member, whose descriptor may be shared and counted
    // on the archive; with null the descriptor is simply closed.
    oxl_plugin_close_descriptor(handle->my_archive != nullptr ? handle : nullptr, file.fd);
  }
  if (claimed) handle->state.plugin_state = OXL_PLUGIN_CLAIMED;
  dlclose(plugin_handle);
  return claimed ? 1 : 0;
}

// Registers every regular file of each plugin directory once.
void build_plugin_list() {
  static const char *const dirs[] = {"/usr/local/lib/oxl-plugins",
                                     "/usr/local/bin/../lib/oxl-plugins"};
  struct stat first_dir;
  bool have_first = false;
  for (int i = 0; i < 2; i++) {
    char *dir = relative_prefix_resolving_links(plugin_program_name, "/usr/local/bin", dirs[i]);
    if (dir == nullptr) continue;
    struct stat st;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      // The two paths can lead to the same directory. Device and inode show this even when the
      // strings differ, and the second pass is then skipped.
      bool same = have_first && st.st_dev == first_dir.st_dev && st.st_ino == first_dir.st_ino;
      if (i == 0) {
        first_dir = st;
        have_first = true;
      }
      DIR *d = same ? nullptr : opendir(dir);
      if (d != nullptr) {
        while (dirent *ent = readdir(d)) {
          // The 2 covers the slash and the terminating NUL: a directory of 10 characters and a
          // name of 4 need 16 bytes.
          std::size_t len = std::strlen(dir) + std::strlen(ent->d_name) + 2;
          char *full = static_cast<char *>(std::malloc(len));
          if (full == nullptr) break;
          std::snprintf(full, len, "%s/%s", dir, ent->d_name);
          // The regular-file test also drops the "." and ".." entries, which are directories.
          struct stat fst;
          if (stat(full, &fst) == 0 && S_ISREG(fst.st_mode) && find_known_plugin(full) == nullptr)
            plugin_try_load(full, nullptr, nullptr, true);
          std::free(full);
        }
        closedir(d);
      }
    }
    std::free(dir);
  }
  has_plugin_list = plugin_list != nullptr ? 1 : 0;
}

// A claim or refusal is remembered in plugin_state, so probing the handle again reuses the answer.
// A named plugin is tried alone; otherwise the listed ones are tried in turn until one claims the
// file.
oxl_cleanup plugin_probe_object(oxl *handle) {
  if (ld_plugin_recognizer != nullptr)
    return ld_plugin_recognizer(handle, true) != nullptr ? _oxl_cleanup_nothing : nullptr;
  if (handle->state.plugin_state == OXL_PLUGIN_UNTRIED) {
    if (plugin_name != nullptr) {
      plugin_try_load(plugin_name, nullptr, handle, false);
    } else if (plugin_program_name != nullptr) {
      if (has_plugin_list < 0) build_plugin_list();
      for (plugin_list_entry *p = plugin_list; p != nullptr; p = p->next)
        if (plugin_try_load(p->plugin_name, p, handle, false)) break;
    }
  }
  if (handle->state.plugin_state == OXL_PLUGIN_CLAIMED) {
    handle->flags |= OXL_FILE_PLUGIN_INPUT;
    return _oxl_cleanup_nothing;
  }
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return nullptr;
}

plugin_file_data *plugin_data(oxl *handle) { return static_cast<plugin_file_data *>(handle->format_data); }

long plugin_symtab_storage_size(oxl *handle) {
  // The counts are widened to long before they are added, and one slot is added for the closing
  // null. Two plugin symbols and one object-only symbol need 4 pointers, 32 bytes where a pointer
  // has 8.
  plugin_file_data *d = plugin_data(handle);
  long count = d != nullptr ? static_cast<long>(d->nsyms) + d->object_only_nsyms : 0;
  OXL_ASSERT_AT("plugin", count >= 0);
  if (count < 0) count = 0;
  return (count + 1) * static_cast<long>(sizeof(asymbol *));
}

// Fills the table with the plugin's symbols, then the object-only ones, then a null. The caller
// provides at least plugin_symtab_storage_size bytes; the result does not count the null.
long plugin_read_symbol_table(oxl *handle, asymbol **table) {
  plugin_file_data *d = plugin_data(handle);
  if (d == nullptr) {
    table[0] = nullptr;
    return 0;
  }
  bool typed = d->typed;
  int i;
  for (i = 0; i < d->nsyms; i++) {
    const plugin_symbol *ps = &d->syms[i];
    auto *s = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, sizeof(asymbol)));
    // After this break i is the number of symbols stored, so the object-only entries follow
    // without a gap and the returned count still matches the table.
    if (s == nullptr) {
      _oxl_report_assertion("plugin", __LINE__);
      break;
    }
    s->owner = handle;
    s->name = ps->name;
    s->value = 0;
    // Undefined and common symbols are flagged global as well; the section chosen in the second
    // switch is what tells them apart.
    switch (ps->def) {
      case PLUGIN_DEF:
      case PLUGIN_UNDEF:
      case PLUGIN_COMMON: s->flags = SYM_GLOBAL; break;
      case PLUGIN_WEAK_DEF:
      case PLUGIN_WEAK_UNDEF: s->flags = SYM_GLOBAL | SYM_WEAK; break;
      default:
        s->flags = 0;
        _oxl_report_assertion("plugin", __LINE__);
        break;
    }
    switch (ps->def) {
      case PLUGIN_DEF:
      case PLUGIN_WEAK_DEF:
        // The type fields are read only for symbols reported through the v2 callback. Without them
        // a definition goes to text, as does a typed one that is not a variable.
        if (typed && ps->symbol_type == PLUGIN_SYMBOL_TYPE_VARIABLE)
          s->section = ps->section_kind == PLUGIN_SECTION_KIND_BSS ? &fake_bss_section
                                                                    : &fake_data_section;
        else
          s->section = &fake_text_section;
        break;
      case PLUGIN_UNDEF:
      case PLUGIN_WEAK_UNDEF: s->section = oxl_und_section_ptr; break;
      case PLUGIN_COMMON: s->section = &fake_common_section; break;
      default:
        s->section = oxl_und_section_ptr;
        _oxl_report_assertion("plugin", __LINE__);
        break;
    }
    table[i] = s;
  }
  for (int j = 0; j < d->object_only_nsyms; j++) table[i++] = d->object_only_syms[j];
  table[i] = nullptr;
  return i;
}

asymbol *plugin_new_symbol(oxl *handle) {
  auto *s = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, sizeof(asymbol)));
  if (s != nullptr) s->owner = handle;
  return s;
}

// This slot and the ones down to plugin_header_size do no work: a call is reported as an assertion
// and answered with a neutral value. The copy and print slots return true so that the caller
// carries on.
bool plugin_copy_private_file_data(oxl *, oxl *) {
  _oxl_report_assertion("plugin", __LINE__);
  return true;
}
bool plugin_copy_private_section_fields(oxl *, asection *, oxl *, asection *) {
  _oxl_report_assertion("plugin", __LINE__);
  return true;
}
bool plugin_copy_private_symbol_fields(oxl *, asymbol *, oxl *, asymbol *) {
  _oxl_report_assertion("plugin", __LINE__);
  return true;
}
bool plugin_print_private_file_data(oxl *, void *) {
  _oxl_report_assertion("plugin", __LINE__);
  return true;
}
char *plugin_core_command_line(oxl *) {
  _oxl_report_assertion("plugin", __LINE__);
  return nullptr;
}
int plugin_core_signal_number(oxl *) {
  _oxl_report_assertion("plugin", __LINE__);
  return 0;
}
int plugin_core_process_id(oxl *) {
  _oxl_report_assertion("plugin", __LINE__);
  return 0;
}
void plugin_print_symbol_entry(oxl *, void *, asymbol *, int) {
  _oxl_report_assertion("plugin", __LINE__);
}
int plugin_header_size(oxl *, oxl_link_info *) {
  _oxl_report_assertion("plugin", __LINE__);
  return 0;
}

// Starts from an inert table and replaces the slots a claimed file needs. The probe is installed
// for the object kind only, and the archive slots come from the shared helpers.
constexpr oxl_target_ops make_plugin_vec() {
  oxl_target_ops t = oxl_make_inert_target("plugin", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0x1ff,
                                           0x177, '/', 15, 255, nullptr);
  t.probe_format[OXL_KIND_OBJECT] = plugin_probe_object;
  oxl_fill_archive_read_slots(t);
  oxl_fill_archive_write_slots(t);
  t.read_section_contents = _oxl_generic_get_section_contents;
  t.write_section_contents = _oxl_generic_store_section_contents;
  t.symtab_storage_size = plugin_symtab_storage_size;
  t.read_symbol_table = plugin_read_symbol_table;
  t.new_symbol = plugin_new_symbol;
  t.symbol_info = oxl_fill_symbol_info;
  t.read_compact_symbols = _oxl_generic_read_compact_symbols;
  t.compact_symbol_to_symbol = _oxl_generic_compact_symbol_to_symbol;
  t.copy_private_file_data = plugin_copy_private_file_data;
  t.copy_private_section_fields = plugin_copy_private_section_fields;
  t.copy_private_symbol_fields = plugin_copy_private_symbol_fields;
  t.print_private_file_data = plugin_print_private_file_data;
  t.core_command_line = plugin_core_command_line;
  t.core_signal_number = plugin_core_signal_number;
  t.core_process_id = plugin_core_process_id;
  t.core_matches_program = _oxl_generic_core_matches_program;
  t.print_symbol_entry = plugin_print_symbol_entry;
  t.header_size = plugin_header_size;
  t.set_architecture = oxl_select_arch_mach;
  oxl_set_generic_link_slots(t);
  return t;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other source
// files refer to the table.
extern const oxl_target_ops plugin_vec = make_plugin_vec();

// The pointer is kept, not the text, so the string must outlive later probes.
void oxl_plugin_set_program_name(const char *program_name) {
  plugin_program_name = program_name;
  set_up_fake_sections();
}

// Keeps the pointer as well. Passing null goes back to the directory search, provided a program
// name is set.
void oxl_plugin_set_plugin(const char *plugin_file) {
  plugin_name = plugin_file;
  set_up_fake_sections();
}

void oxl_set_linker_plugin_recognizer(oxl_linker_plugin_recognizer recognizer) {
  ld_plugin_recognizer = recognizer;
}

// Asks with false where the probe passes true, and leaves plugin_state alone; without a recognizer
// the answer is false.
bool oxl_linker_plugin_claims(oxl *handle) {
  return ld_plugin_recognizer != nullptr && ld_plugin_recognizer(handle, false) != nullptr;
}

// Reports what has been entered so far and does not start the directory search.
bool oxl_plugin_list_nonempty() { return plugin_list != nullptr; }

// Compares addresses, so a copy of the table would not count as the plugin target.
bool oxl_is_plugin_target(const oxl_target_ops *target) { return target == &plugin_vec; }

// Fills in file and returns true with a descriptor that must go back through
// oxl_plugin_close_descriptor. On false there is nothing to close.
bool oxl_plugin_open_input(oxl *handle, plugin_input_file *file) {
  oxl *io_handle = outermost_normal_archive(handle);
  file->name = io_handle->filename;
  file->handle = handle;
  if (io_handle->iostream == nullptr && oxl_cache_open_file(io_handle) == nullptr) return false;
  int fd = -1;
  // Members of one archive share the descriptor kept on it, so an archive with many members does
  // not use one for each.
  if (io_handle != handle && io_handle->plugin_fd != -1) {
    fd = io_handle->plugin_fd;
  } else {
    fd = open(file->name, O_RDONLY | O_CLOEXEC);
    // When the process is out of descriptors the soft limit is raised to the hard limit and the
    // open is tried once more. Other open errors return false without a message.
    if (fd < 0 && errno == EMFILE) {
      struct rlimit lim;
      if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) == 0) fd = open(file->name, O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) {
        _oxl_emit_message(
            "plugin framework: out of file descriptors. Try using fewer objects/archives\n");
        return false;
      }
    }
    if (fd < 0) return false;
  }
  // A file of its own is offered whole, from offset 0 to its size. A member is offered as a range
  // inside the archive file, starting at its origin.
  if (io_handle == handle) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    file->offset = 0;
    file->filesize = st.st_size;
  } else {
    io_handle->plugin_fd = fd;
    // Counts the member as a user, so that closing one member does not take the descriptor from
    // another still open.
    io_handle->plugin_fd_users++;
    file->offset = static_cast<std::int64_t>(handle->origin);
    file->filesize = handle->member_header != nullptr
                         ? static_cast<std::int64_t>(handle->member_header->data_size)
                         : 0;
  }
  file->fd = fd;
  return true;
}

// The handle must be the one given to oxl_plugin_open_input, or null for a descriptor that is not
// shared.
void oxl_plugin_close_descriptor(oxl *handle, int fd) {
  oxl *io_handle = handle != nullptr ? outermost_normal_archive(handle) : nullptr;
  if (io_handle == nullptr || io_handle == handle || io_handle->plugin_fd == -1) {
    close(fd);
    return;
  }
  if (io_handle->plugin_fd_users > 0) io_handle->plugin_fd_users--;
  // With the last user gone the archive is left with a duplicate. If a member used descriptor 5
  // and dup returns 6, then 5 is closed and the next member gets 6. If dup fails, plugin_fd
  // becomes -1 and the next member opens the file again.
  if (io_handle->plugin_fd_users == 0) {
    // The archive keeps its own descriptor for later members, closed with
    // the archive.
    io_handle->plugin_fd = dup(fd);
    close(fd);
  }
}
