// Opening the inputs of a link: files named on the command line, libraries
// found by -l in the -L directories, and the files that input scripts name
// in their place.  Each opened file is recognised as an archive, an object
// or a shared object; a file of neither kind is read as an input script.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// Scripts may name scripts; a loop of them ends here.
constexpr int kScriptNestingLimit = 16;
// An input script is a few lines of text; a larger unrecognised file is
// not read whole to find out that it is not one.
constexpr long kScriptSizeLimit = 1 << 20;

bool is_regular_file(const std::string &path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The file -lNAME stands for: -l:FILE names the file itself; otherwise
// libNAME.so (unless only static libraries are wanted) and then libNAME.a,
// directory by directory.
bool find_library(const link_options &options, const link_item &item, std::string *path) {
  for (const std::string &dir : options.search_dirs) {
    if (item.name.starts_with(":")) {
      std::string candidate = dir + "/" + item.name.substr(1);
      if (is_regular_file(candidate)) return *path = candidate, true;
      continue;
    }
    if (!item.static_only) {
      std::string candidate = dir + "/lib" + item.name + ".so";
      if (is_regular_file(candidate)) return *path = candidate, true;
    }
    std::string candidate = dir + "/lib" + item.name + ".a";
    if (is_regular_file(candidate)) return *path = candidate, true;
  }
  return false;
}

// A file an input script names: as written when it exists, else (when the
// name is relative) in the -L directories.
std::string find_script_file(const link_options &options, const std::string &name) {
  if (name.empty() || name[0] == '/' || is_regular_file(name)) return name;
  for (const std::string &dir : options.search_dirs) {
    std::string candidate = dir + "/" + name;
    if (is_regular_file(candidate)) return candidate;
  }
  return name;
}

bool read_text(const std::string &path, std::string *text) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    text->append(buffer, n);
    if (text->size() > static_cast<std::size_t>(kScriptSizeLimit)) break;
  }
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

struct input_opener {
  const link_options &options;
  link_inputs &inputs;

  bool open_items(const std::vector<link_item> &items, int depth) {
    for (const link_item &item : items) {
      switch (item.kind) {
        case link_item::GROUP_START:
        case link_item::GROUP_END: {
          link_input marker;
          marker.kind = item.kind == link_item::GROUP_START ? link_input::GROUP_START
                                                            : link_input::GROUP_END;
          inputs.list.push_back(std::move(marker));
          break;
        }
        case link_item::LIBRARY: {
          std::string path;
          if (!find_library(options, item, &path)) {
            driver_error(nullptr, "link: cannot find -l%s", item.name.c_str());
            return false;
          }
          if (!open_file(path, item.as_needed, depth)) return false;
          break;
        }
        case link_item::FILE_NAME:
          if (!open_file(depth == 0 ? item.name : find_script_file(options, item.name),
                         item.as_needed, depth))
            return false;
          break;
      }
    }
    return true;
  }

  bool open_file(const std::string &path, bool as_needed, int depth) {
    oxl_clear_thread_error();
    oxl *handle = oxl_open_for_read(path.c_str(), nullptr);
    if (handle == nullptr) {
      driver_library_error(path.c_str());
      return false;
    }
    // A link reads compressed sections decompressed (an archive's members
    // take the flag from the archive): relocations apply to the
    // uncompressed bytes, and the output's sections are written whole.
    handle->flags |= OXL_FILE_DECOMPRESS;
    handle->state.linker_input = 1;
    link_input input;
    input.path = path;
    input.handle = handle;
    input.as_needed = as_needed;
    if (oxl_recognize_format(handle, OXL_KIND_ARCHIVE)) {
      input.kind = link_input::ARCHIVE;
    } else if (oxl_recognize_format(handle, OXL_KIND_OBJECT)) {
      input.kind = (handle->flags & OXL_FILE_DYNAMIC) != 0 ? link_input::SHARED : link_input::OBJECT;
    } else {
      oxl_error_type error = oxl_last_error();
      oxl_close_handle_no_write(handle);
      if (error != OXL_E_UNRECOGNIZED && error != OXL_E_WRONG_FORMAT) {
        oxl_set_error(error);
        driver_library_error(path.c_str());
        return false;
      }
      return open_script(path, as_needed, depth);
    }
    inputs.list.push_back(std::move(input));
    return true;
  }

  // The files a script names are read as the script itself is: under
  // --as-needed a script standing for a library ("GROUP ( libgcc_s.so.1
  // -lgcc )") makes its shared objects needed only when they are used.
  bool open_script(const std::string &path, bool as_needed, int depth) {
    std::string text;
    if (!read_text(path, &text)) {
      driver_error(path.c_str(), "%s", std::strerror(errno));
      return false;
    }
    if (text.size() > static_cast<std::size_t>(kScriptSizeLimit)) {
      driver_error(path.c_str(), "file format not recognized");
      return false;
    }
    if (depth >= kScriptNestingLimit) {
      driver_error(path.c_str(), "input scripts nested too deeply");
      return false;
    }
    link_script script;
    if (!link_parse_script(path.c_str(), text, script)) return false;
    if (inputs.script_output_format.empty()) inputs.script_output_format = script.output_format;
    if (as_needed)
      for (link_item &item : script.items) item.as_needed = true;
    return open_items(script.items, depth + 1);
  }
};

}  // namespace

link_inputs::~link_inputs() {
  for (link_input &input : list)
    if (input.handle != nullptr) oxl_close_handle_no_write(input.handle);
}

// The driver exits as soon as a link is over, and the kernel takes back the
// inputs' memory and descriptors at once, where closing every handle walks
// and frees each record it holds (all the sections and symbols of hundreds
// of archive members: a few per cent of a big link's time).  Nothing that
// can be seen waits on an input's close: inputs are only read, the driver
// has no use for what their close returns, and the output is written,
// flushed and closed (or removed) before.  The handles stay reachable from
// here to the end, so that a leak checker run at exit finds them held.
void link_inputs::keep_until_exit() {
  static std::vector<oxl *> *kept = new std::vector<oxl *>;
  for (link_input &input : list)
    if (input.handle != nullptr) {
      kept->push_back(input.handle);
      input.handle = nullptr;
    }
  list.clear();
}

bool link_open_inputs(const link_options &options, link_inputs &inputs) {
  input_opener opener{options, inputs};
  return opener.open_items(options.items, 0);
}
