// Input scripts: the text files that stand for a library and name the
// files to link in its place, such as the C library's libc.so.  The forms
// read are GROUP(files), INPUT(files), AS_NEEDED(files) inside either or on
// its own, and OUTPUT_FORMAT(name[, big, little]); files are separated by
// blanks or commas, may be quoted, and "-lNAME" names a library to search.
// C comments are skipped.
#include <cstring>
#include <string_view>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct script_lexer {
  std::string_view text;
  std::size_t pos = 0;

  // The next token: "(", ")", ",", a word, or "" at the end.  A quoted
  // word comes back without its quotes; *bad is set on an unclosed
  // comment or quote.
  std::string next(bool *bad) {
    for (;;) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                   text[pos] == '\r' || text[pos] == '\f' || text[pos] == '\v'))
        pos++;
      if (text.substr(pos, 2) == "/*") {
        std::size_t end = text.find("*/", pos + 2);
        if (end == std::string_view::npos) {
          *bad = true;
          return "";
        }
        pos = end + 2;
        continue;
      }
      break;
    }
    if (pos >= text.size()) return "";
    char c = text[pos];
    if (c == '(' || c == ')' || c == ',') {
      pos++;
      return std::string(1, c);
    }
    if (c == '"') {
      std::size_t end = text.find('"', pos + 1);
      if (end == std::string_view::npos) {
        *bad = true;
        return "";
      }
      std::string word(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
      return word.empty() ? std::string("\"\"") : word;
    }
    std::size_t start = pos;
    while (pos < text.size() && std::strchr(" \t\n\r\f\v(),\"", text[pos]) == nullptr &&
           text.substr(pos, 2) != "/*")
      pos++;
    return std::string(text.substr(start, pos - start));
  }
};

struct script_parser {
  const char *path;
  script_lexer lexer;
  link_script &script;
  bool bad = false;

  bool fail(const char *what) {
    driver_error(path, "%s", what);
    return false;
  }

  bool expect_open() {
    if (lexer.next(&bad) != "(") return fail("syntax error in input script");
    return true;
  }

  // Files up to the closing parenthesis; AS_NEEDED may nest once.
  bool file_list(bool as_needed, int depth) {
    for (;;) {
      std::string token = lexer.next(&bad);
      if (bad || token.empty()) return fail("syntax error in input script");
      if (token == ")") return true;
      if (token == ",") continue;
      if (token == "(") return fail("syntax error in input script");
      if (token == "AS_NEEDED") {
        if (depth > 0 || !expect_open() || !file_list(true, depth + 1)) return false;
        continue;
      }
      link_item item;
      item.as_needed = as_needed;
      if (token.starts_with("-l") && token.size() > 2) {
        item.kind = link_item::LIBRARY;
        item.name = token.substr(2);
      } else {
        item.name = token == "\"\"" ? std::string() : token;
      }
      script.items.push_back(item);
    }
  }

  bool output_format() {
    bool first = true;
    for (;;) {
      std::string token = lexer.next(&bad);
      if (bad || token.empty() || token == "(") return fail("syntax error in input script");
      if (token == ")") return !first || fail("syntax error in input script");
      if (token == ",") continue;
      if (first && script.output_format.empty()) script.output_format = token;
      first = false;
    }
  }

  bool run() {
    bool any = false;
    for (;;) {
      std::string token = lexer.next(&bad);
      if (bad) return fail("syntax error in input script");
      if (token.empty()) return any || fail("file format not recognized");
      if (token == "GROUP") {
        link_item start;
        start.kind = link_item::GROUP_START;
        script.items.push_back(start);
        if (!expect_open() || !file_list(false, 0)) return false;
        link_item end;
        end.kind = link_item::GROUP_END;
        script.items.push_back(end);
      } else if (token == "INPUT") {
        if (!expect_open() || !file_list(false, 0)) return false;
      } else if (token == "AS_NEEDED") {
        if (!expect_open() || !file_list(true, 1)) return false;
      } else if (token == "OUTPUT_FORMAT") {
        if (!expect_open() || !output_format()) return false;
      } else {
        // A file that begins with anything else is no input script: it is
        // reported as the unrecognised file it most likely is.
        return fail(any ? "syntax error in input script" : "file format not recognized");
      }
      any = true;
    }
  }
};

}  // namespace

bool link_parse_script(const char *path, const std::string &text, link_script &script) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    driver_error(path, "file format not recognized");
    return false;
  }
  script_parser parser{path, script_lexer{text}, script};
  return parser.run();
}
