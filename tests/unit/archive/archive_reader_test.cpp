// Archive reading: symbol maps of every form, member headers and names, the
// member walk and its cache, thin archives, and the refusals of damaged maps
// and headers. Inputs are tests/fixtures/size (llvm-ar),
// tests/fixtures/archive (hand-written) and archives of large members that
// the tests write to a temporary directory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/message_capture.h"
#include "core/owned_handle.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

std::string fixture(const char *dir, const char *name) {
  return std::string(OXL_FIXTURES_DIR) + "/" + dir + "/" + name;
}

using Handle = oxltest::OpenFile;

// Opens an archive and reads its map and name table the way the probe does,
// without format detection in between.
bool read_structure(oxl *h) {
  if (!_oxl_archive_init_format_data(h)) return false;
  oxl_archive_data(h)->first_member_position = 8;
  return _oxl_archive_read_index(h) && _oxl_archive_read_long_name_table(h);
}

std::vector<std::string> member_names(oxl *archive) {
  std::vector<std::string> names;
  oxl *last = nullptr;
  while (oxl *m = oxl_next_archive_member(archive, last)) {
    names.emplace_back(m->filename != nullptr ? m->filename : "");
    if (last != nullptr) oxl_close_handle(last);
    last = m;
  }
  if (last != nullptr) oxl_close_handle(last);
  return names;
}

// The same walk with each member closed as the next one is opened; the
// error the walk ends with goes to *end.
std::vector<std::string> member_names_replacing(oxl *archive, oxl_error_type *end) {
  std::vector<std::string> names;
  for (oxl *m = oxl_next_archive_member_replacing(archive, nullptr); m != nullptr;
       m = oxl_next_archive_member_replacing(archive, m))
    names.emplace_back(m->filename != nullptr ? m->filename : "");
  *end = oxl_last_error();
  return names;
}

std::vector<std::pair<std::string, file_ptr>> map_rows(oxl *archive) {
  std::vector<std::pair<std::string, file_ptr>> rows;
  armap_symbol *sym = nullptr;
  for (long i = oxl_next_armap_entry(archive, -1, &sym); i >= 0; i = oxl_next_armap_entry(archive, i, &sym))
    rows.emplace_back(sym->name, sym->header_position);
  return rows;
}

TEST(ArchiveMaps, SystemVMapNamesEveryGlobalWithItsMemberHeader) {
  Handle a(fixture("size", "lib.a"));
  ASSERT_NE(a.h, nullptr);
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  EXPECT_TRUE(a.h->state.has_armap);
  auto rows = map_rows(a.h);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "common_a");
  EXPECT_EQ(rows[2].first, "small_sym");
  EXPECT_EQ(rows[3].first, "long_named_sym");
  EXPECT_EQ(rows[0].second, rows[2].second);
  // Opening by map index lands on the defining member.
  oxl *m = _oxl_archive_open_member_at_index(a.h, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->filename, "a_rather_long_member_name.o");
  EXPECT_EQ(static_cast<file_ptr>(m->proxy_origin), rows[3].second + 60);
  // The same position twice is the same handle.
  EXPECT_EQ(_oxl_archive_member_at_position(a.h, rows[3].second, nullptr), m);
  oxl_close_handle(m);
  EXPECT_EQ(_oxl_archive_open_member_at_index(a.h, 4), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

TEST(ArchiveMaps, SixtyFourBitMapReadsLikeTheThirtyTwoBitOne) {
  Handle a(fixture("size", "sym64.a"));
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  auto rows = map_rows(a.h);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].first, "small_sym");
  EXPECT_EQ(member_names(a.h), (std::vector<std::string>{"sz.o", "small.o"}));
}

TEST(ArchiveMaps, BsdMapsInBothNameForms) {
  for (const char *name : {"bsd-map.a", "bsd-map-20.a"}) {
    SCOPED_TRACE(name);
    Handle a(fixture("archive", name));
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    auto rows = map_rows(a.h);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "sz_sym");
    EXPECT_EQ(rows[1].first, "small_sym");
    oxl *m = _oxl_archive_member_at_position(a.h, rows[1].second, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->filename, "small.o");
    EXPECT_EQ(member_names(a.h), (std::vector<std::string>{"sz.o", "hello_world.o", "small.o"}));
  }
}

TEST(ArchiveMaps, DamagedBsdMapsAreRefused) {
  struct Row {
    const char *file;
    oxl_error_type error;
  };
  // A name that runs past the string table, a count of the other byte
  // order, and a name offset beyond the table.
  const Row rows[] = {{"bsd-map-runaway.a", OXL_E_BAD_ARCHIVE},
                      {"bsd-map-count.a", OXL_E_WRONG_FORMAT},
                      {"bsd-map-offset.a", OXL_E_BAD_ARCHIVE}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    Handle a(fixture("archive", r.file), "elf32-little");
    ASSERT_NE(a.h, nullptr);
    EXPECT_FALSE(read_structure(a.h));
    EXPECT_EQ(oxl_last_error(), r.error);
    EXPECT_EQ(oxl_archive_data(a.h)->symbol_count, 0u);
    // The probe refuses the whole file.
    Handle b(fixture("archive", r.file));
    EXPECT_FALSE(oxl_recognize_format(b.h, OXL_KIND_ARCHIVE));
  }
}

TEST(ArchiveMembers, Bsd44NameIsCountedInTheSizeAndOddMembersArePadded) {
  Handle a(fixture("archive", "bsd-map.a"));
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  oxl *first = oxl_next_archive_member(a.h, nullptr);
  ASSERT_NE(first, nullptr);
  oxl *second = oxl_next_archive_member(a.h, first);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->filename, "hello_world.o");
  EXPECT_EQ(second->member_header->data_size, 3u);
  EXPECT_EQ(second->member_header->extra_size, 13u);
  char data[3];
  ASSERT_EQ(oxl_move_to(second, 0, SEEK_SET), 0);
  ASSERT_EQ(oxl_read_bytes(data, 3, second), 3);
  EXPECT_EQ(std::memcmp(data, "\x01\x02\x03", 3), 0);
  struct stat st;
  ASSERT_EQ(a.h->xvec->stat_member(second, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode, 0644u);
  oxl *third = oxl_next_archive_member(a.h, second);
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(third->filename, "small.o");
  EXPECT_EQ(oxl_next_archive_member(a.h, third), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
  oxl_close_handle(first);
  oxl_close_handle(second);
  // third stays open: closing the archive closes it.
}

TEST(ArchiveMembers, HeaderRefusals) {
  struct Row {
    const char *file;
    std::vector<std::string> names;
    oxl_error_type end;
  };
  const Row rows[] = {
      {"empty.a", {}, OXL_E_END_OF_ARCHIVE},
      {"bad-terminator.a", {"sz.o"}, OXL_E_BAD_ARCHIVE},
      {"cut-header.a", {"sz.o"}, OXL_E_END_OF_ARCHIVE},
      {"slash-name.a", {""}, OXL_E_END_OF_ARCHIVE},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    Handle a(fixture("archive", r.file));
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    EXPECT_FALSE(a.h->state.has_armap);
    EXPECT_EQ(member_names(a.h), r.names);
    EXPECT_EQ(oxl_last_error(), r.end);
  }
}

// A walk that closes each member as it opens the next one gives the
// members the walk that keeps them open gives, and ends with the same
// error: through ordinary, damaged, nested and thin archives (whose walk
// closes the member after the next one is open) and thin archives that
// lead back to themselves.
TEST(ArchiveMembers, WalkReplacingEachMemberGivesTheSameMembers) {
  const std::pair<const char *, const char *> files[] = {
      {"archive", "empty.a"}, {"archive", "bad-terminator.a"}, {"archive", "cut-header.a"},
      {"archive", "slash-name.a"}, {"archive", "huge-size.a"}, {"archive", "loop-a.a"},
      {"archive", "self.a"}, {"size", "lib.a"}, {"size", "outer.a"}, {"size", "thin.a"},
      {"size", "be.a"}, {"size", "nomap.a"}, {"size", "sym64.a"}};
  for (const auto &[dir, name] : files) {
    SCOPED_TRACE(name);
    Handle kept(fixture(dir, name));
    ASSERT_TRUE(oxl_recognize_format(kept.h, OXL_KIND_ARCHIVE));
    std::vector<std::string> want = member_names(kept.h);
    oxl_error_type want_end = oxl_last_error();
    Handle replaced(fixture(dir, name));
    ASSERT_TRUE(oxl_recognize_format(replaced.h, OXL_KIND_ARCHIVE));
    oxl_error_type end;
    EXPECT_EQ(member_names_replacing(replaced.h, &end), want);
    EXPECT_EQ(end, want_end);
  }
}

TEST(ArchiveMembers, WalkNeedsAnArchive) {
  Handle o(fixture("size", "sz.o"));
  ASSERT_TRUE(oxl_recognize_format(o.h, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_next_archive_member(o.h, nullptr), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  armap_symbol *sym;
  EXPECT_EQ(oxl_next_armap_entry(o.h, -1, &sym), -1);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

TEST(ArchiveMembers, NestedArchiveMemberReadsThroughBothOrigins) {
  Handle a(fixture("size", "outer.a"));
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  oxl *small = oxl_next_archive_member(a.h, nullptr);
  ASSERT_NE(small, nullptr);
  oxl *inner = oxl_next_archive_member(a.h, small);
  ASSERT_NE(inner, nullptr);
  EXPECT_STREQ(inner->filename, "lib.a");
  ASSERT_TRUE(oxl_recognize_format(inner, OXL_KIND_ARCHIVE));
  EXPECT_EQ(member_names(inner), (std::vector<std::string>{"sz.o", "small.o", "a_rather_long_member_name.o"}));
  oxl *sz = oxl_next_archive_member(inner, nullptr);
  ASSERT_NE(sz, nullptr);
  ASSERT_TRUE(oxl_recognize_format(sz, OXL_KIND_OBJECT));
  asection *text = oxl_find_section(sz, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size, 0x100u);
}

TEST(ThinArchives, MembersAreFilesBesideTheArchive) {
  Handle a(fixture("size", "thin.a"));
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  EXPECT_TRUE(a.h->state.is_thin_archive);
  std::vector<std::string> names = member_names(a.h);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], fixture("size", "sz.o"));
  EXPECT_EQ(names[1], fixture("size", "a_rather_long_member_name.o"));
}

TEST(ThinArchives, ArchivesLeadingBackAreRefused) {
  for (const char *name : {"loop-a.a", "loop-b.a", "self.a"}) {
    SCOPED_TRACE(name);
    Handle a(fixture("archive", name));
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    EXPECT_EQ(oxl_next_archive_member(a.h, nullptr), nullptr);
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_ARCHIVE);
  }
}

// A symbol map in the big-endian archive makes the little-endian vectors'
// probes see a member of another vector; the big-endian vector must still
// win the archive.
TEST(ArchiveDetection, BigEndianArchiveWithMapIsTakenByABigEndianVector) {
  Handle a(fixture("size", "be.a"));
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  EXPECT_EQ(a.h->xvec->byteorder, OXL_ENDIAN_BIG);
  EXPECT_TRUE(a.h->state.has_armap);
  EXPECT_EQ(member_names(a.h), (std::vector<std::string>{"sz_be.o", "small_be.o"}));
}

TEST(ArchiveDetection, ProbeLeavesNoStaleErrorOnAMatchingArchive) {
  // After a failed probe of the wrong byte order has set the member error,
  // a probe of the right vector answers with no error.
  Handle a(fixture("size", "be.a"), "elf32-little");
  oxl_set_error(OXL_E_WRONG_MEMBER_FORMAT);
  a.h->xvec = oxl_lookup_target_name("elf32-big");
  a.h->state.target_defaulted = 1;
  ASSERT_EQ(oxl_move_to(a.h, 0, SEEK_SET), 0);
  a.h->state.kind = OXL_KIND_ARCHIVE;
  EXPECT_NE(_oxl_archive_probe(a.h), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  a.h->xvec = oxl_lookup_target_name("elf32-little");
  ASSERT_EQ(oxl_move_to(a.h, 0, SEEK_SET), 0);
  EXPECT_NE(_oxl_archive_probe(a.h), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_MEMBER_FORMAT);
  a.h->state.kind = OXL_KIND_UNKNOWN;
  a.h->format_data = nullptr;
}


// Archives written by the tests below: members of chosen sizes with
// distinct pseudo-random bytes, so that a byte read from the wrong place
// shows.
std::string member_bytes(std::size_t index, std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(index + 1);
  for (char &c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

std::string write_archive_of(const char *name, const std::vector<std::string> &members) {
  // The process's own name for the file: another run of these tests (the
  // sanitizer build's, say) may cut an archive of the same name while this
  // one has it mapped, which would end this process with SIGBUS.
  std::string path = testing::TempDir() + "/oxl_archive_reader_" + std::to_string(getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "!<arch>\n";
  for (std::size_t i = 0; i < members.size(); i++) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n",
                  ("m" + std::to_string(i) + ".o/").c_str(), "0", "0", "0", "644", members[i].size());
    out.write(header, 60);
    out << members[i];
    if (members[i].size() % 2 != 0) out << '\n';
  }
  return path;
}

std::string write_archive(const char *name, const std::vector<std::size_t> &sizes) {
  std::vector<std::string> members;
  for (std::size_t i = 0; i < sizes.size(); i++) members.push_back(member_bytes(i, sizes[i]));
  return write_archive_of(name, members);
}

// The ways the walk's window can be served: each walk test runs with every
// one, so that a fault in either path shows whichever the machine picks.
constexpr oxl_archive_walk_source kWalkSources[] = {OXL_WALK_SOURCE_READ, OXL_WALK_SOURCE_MAPPING,
                                                    OXL_WALK_SOURCE_CHOSEN};

class WalkSource {
 public:
  explicit WalkSource(oxl_archive_walk_source source) { _oxl_archive_set_walk_source(source); }
  ~WalkSource() { _oxl_archive_set_walk_source(OXL_WALK_SOURCE_CHOSEN); }
  WalkSource(const WalkSource &) = delete;
  WalkSource &operator=(const WalkSource &) = delete;
};

// Reads the whole member in one read and again in pieces of step bytes.
void expect_member_bytes(oxl *member, std::size_t index, std::size_t size, std::size_t step) {
  SCOPED_TRACE(member->filename);
  std::string want = member_bytes(index, size);
  std::string got(size, '\0');
  ASSERT_EQ(oxl_move_to(member, 0, SEEK_SET), 0);
  ASSERT_EQ(oxl_read_bytes(got.data(), size, member), static_cast<file_ptr>(size));
  EXPECT_TRUE(got == want);
  std::string pieces;
  ASSERT_EQ(oxl_move_to(member, 0, SEEK_SET), 0);
  for (std::size_t at = 0; at < size; at += step) {
    std::size_t n = size - at < step ? size - at : step;
    std::string piece(n, '\0');
    ASSERT_EQ(oxl_read_bytes(piece.data(), n, member), static_cast<file_ptr>(n));
    pieces += piece;
  }
  EXPECT_TRUE(pieces == want);
}

// Members smaller and larger than the walk's read-ahead, crossing its
// boundaries at odd places, read whole and in pieces; and more archives
// walked at once than get their own read-ahead, so that the others are
// read through the fallback, with the same bytes.
TEST(ArchiveMembers, WalkedMembersReadTheirOwnBytesAtEveryOffset) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    const std::vector<std::size_t> sizes = {100, 70000, 5, 30000, 33000, 65536, 1, 4095, 12345, 131073, 7};
    std::string path = write_archive("walk-sizes.a", sizes);
    constexpr int kArchives = 11;
    std::vector<std::unique_ptr<Handle>> archives;
    std::vector<oxl *> last(kArchives, nullptr);
    for (int a = 0; a < kArchives; a++) {
      archives.push_back(std::make_unique<Handle>(path));
      ASSERT_NE(archives.back()->h, nullptr);
      ASSERT_TRUE(oxl_recognize_format(archives.back()->h, OXL_KIND_ARCHIVE));
    }
    const std::size_t steps[] = {1000, 4096, 17, 40000};
    for (std::size_t i = 0; i < sizes.size(); i++) {
      for (int a = 0; a < kArchives; a++) {
        SCOPED_TRACE(a);
        oxl *m = oxl_next_archive_member(archives[a]->h, last[a]);
        ASSERT_NE(m, nullptr);
        if (last[a] != nullptr) oxl_close_handle(last[a]);
        last[a] = m;
        EXPECT_EQ(m->member_header->data_size, sizes[i]);
        expect_member_bytes(m, i, sizes[i], steps[(i + a) % 4]);
      }
    }
    for (int a = 0; a < kArchives; a++) {
      EXPECT_EQ(oxl_next_archive_member(archives[a]->h, last[a]), nullptr);
      EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
      oxl_close_handle(last[a]);
    }
    std::remove(path.c_str());
  }
}

// Walks an archive of members of the given sizes (their bytes from
// member_bytes) with every way of serving the walk, handing each member to
// visit with the walk's source and the member's index; each member is
// closed once the next is open, or, when replacing, as the next opens in
// its place.
void walk_written_archive(const char *name, const std::vector<std::size_t> &sizes,
                          const std::function<void(oxl_archive_walk_source, oxl *, std::size_t)> &visit,
                          bool replacing = false) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    std::string path = write_archive(name, sizes);
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *last = nullptr;
    for (std::size_t i = 0; i < sizes.size(); i++) {
      oxl *m = replacing ? oxl_next_archive_member_replacing(a.h, last) : oxl_next_archive_member(a.h, last);
      ASSERT_NE(m, nullptr);
      if (!replacing && last != nullptr) oxl_close_handle(last);
      last = m;
      SCOPED_TRACE(m->filename);
      visit(source, m, i);
    }
    if (replacing) {
      EXPECT_EQ(oxl_next_archive_member_replacing(a.h, last), nullptr);
    } else {
      EXPECT_EQ(oxl_next_archive_member(a.h, last), nullptr);
      oxl_close_handle(last);
    }
    EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
    std::remove(path.c_str());
  }
}

// Members opened in the place of the member before them read their own
// bytes, from every way of serving the walk.
TEST(ArchiveMembers, MembersOpenedInTheLastOnesPlaceReadTheirOwnBytes) {
  const std::vector<std::size_t> sizes = {100, 70000, 5, 30000, 1, 4095, 131073, 7};
  walk_written_archive(
      "walk-replacing.a", sizes,
      [&](oxl_archive_walk_source, oxl *m, std::size_t i) {
        EXPECT_EQ(m->member_header->data_size, sizes[i]);
        expect_member_bytes(m, i, sizes[i], 4096);
      },
      true);
}

// Members named in their headers' BSD 4.4 form, names short and long on
// both sides of the room a reused header record keeps for a name, walked
// keeping members open and replacing each: every member has its own name
// and bytes.
TEST(ArchiveMembers, MembersOfEveryNameLengthKeepTheirNames) {
  const std::size_t lengths[] = {3, 95, 96, 97, 150, 4, 200, 1, 96, 300, 2};
  std::string path = testing::TempDir() + "/oxl_archive_reader_" + std::to_string(getpid()) + "_names.a";
  std::vector<std::string> names;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "!<arch>\n";
    for (std::size_t i = 0; i < std::size(lengths); i++) {
      std::string name(lengths[i], static_cast<char>('a' + i));
      name[0] = static_cast<char>('A' + i);
      names.push_back(name);
      std::string data = member_bytes(i, 10 + i);
      char header[61];
      std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", ("#1/" + std::to_string(name.size())).c_str(),
                    "0", "0", "0", "644", name.size() + data.size());
      out.write(header, 60);
      out << name << data;
      if ((name.size() + data.size()) % 2 != 0) out << '\n';
    }
  }
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *m = nullptr;
    for (std::size_t i = 0; i < names.size(); i++) {
      oxl *next = replacing ? oxl_next_archive_member_replacing(a.h, m) : oxl_next_archive_member(a.h, m);
      ASSERT_NE(next, nullptr);
      if (!replacing && m != nullptr) oxl_close_handle(m);
      m = next;
      EXPECT_EQ(std::string(m->filename), names[i]);
      expect_member_bytes(m, i, 10 + i, 7);
    }
    if (replacing) {
      EXPECT_EQ(oxl_next_archive_member_replacing(a.h, m), nullptr);
    } else {
      EXPECT_EQ(oxl_next_archive_member(a.h, m), nullptr);
      oxl_close_handle(m);
    }
    EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
  }
  std::remove(path.c_str());
}

// Names from the long-name table: a backslash reads as a slash, and a name
// ends at the slash before its newline, or at the newline when no slash
// comes before it (a backslash before it counts as that slash).
TEST(ArchiveMembers, LongNameTableNamesEndAtTheirNewlines) {
  const std::string table = std::string("dir\\a.o/\n") + "plain\n" + "b\\\n" + "c/d.o/\n" + "\\lead\n";
  const struct {
    std::size_t offset;
    const char *name;
  } members[] = {{0, "dir/a.o"}, {9, "plain"}, {15, "b"}, {18, "c/d.o"}, {25, "/lead"}};
  std::string path = testing::TempDir() + "/oxl_archive_reader_" + std::to_string(getpid()) + "_long_names.a";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "!<arch>\n";
    auto put = [&](const std::string &name, const std::string &data) {
      char header[61];
      std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
                    data.size());
      out.write(header, 60);
      out << data;
      if (data.size() % 2 != 0) out << '\n';
    };
    put("//", table);
    for (std::size_t i = 0; i < std::size(members); i++) put("/" + std::to_string(members[i].offset), member_bytes(i, 11));
  }
  Handle a(path);
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  std::vector<std::string> want;
  for (const auto &m : members) want.emplace_back(m.name);
  EXPECT_EQ(member_names(a.h), want);
  std::remove(path.c_str());
}

// The span of the file an archive's walk says it can show in place is
// what the walk itself would show without moving its window: nothing when
// the walk reads into a buffer, else the bytes the walk gives, wherever
// the window has moved to.
TEST(ArchiveMembers, WalkSpanShowsWhatTheWalkShows) {
  const std::vector<std::size_t> sizes = {5000, 300000, 77, 262144, 40000, 9};
  walk_written_archive("walk-span.a", sizes, [&](oxl_archive_walk_source source, oxl *m, std::size_t i) {
    oxl *archive = m->my_archive;
    if (source == OXL_WALK_SOURCE_READ) EXPECT_EQ(archive->walk_span, nullptr);
    std::string want = member_bytes(i, sizes[i]);
    const std::uint64_t data = m->origin;
    for (std::size_t at : {std::size_t{0}, sizes[i] / 2, sizes[i] - 1}) {
      SCOPED_TRACE(at);
      std::size_t count = sizes[i] - at < 40 ? sizes[i] - at : 40;
      const oxl_byte *shown = _oxl_archive_span_bytes(archive, data + at, count);
      const oxl_byte *walked = _oxl_archive_walk_bytes(archive, data + at, count);
      if (shown != nullptr) EXPECT_EQ(shown, walked);
      if (walked != nullptr) {
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(walked), count) == want.substr(at, count));
        // Once the walk has shown them, the span holds them.
        EXPECT_EQ(_oxl_archive_span_bytes(archive, data + at, count), walked);
      }
    }
  });
}

// A member read from its end back to its start, as an object's headers
// are read before the tables they point back to, in pieces that fall on
// both sides of the read-ahead's edges as it moves forward through the
// archive.
TEST(ArchiveMembers, WalkedMembersReadBackwardsGetTheirOwnBytes) {
  const std::vector<std::size_t> sizes = {300000, 70000, 200, 262144, 9000, 5000, 100000, 3};
  walk_written_archive("walk-backwards.a", sizes, [&](oxl_archive_walk_source, oxl *m, std::size_t i) {
    std::string want = member_bytes(i, sizes[i]);
    constexpr std::size_t kStep = 3001;
    for (std::size_t end = sizes[i]; end > 0;) {
      std::size_t at = end > kStep ? end - kStep : 0;
      std::string piece(end - at, '\0');
      ASSERT_EQ(oxl_move_to(m, static_cast<file_ptr>(at), SEEK_SET), 0);
      ASSERT_EQ(oxl_read_bytes(piece.data(), piece.size(), m), static_cast<file_ptr>(piece.size()));
      ASSERT_TRUE(piece == want.substr(at, end - at)) << at;
      end = at;
    }
  });
}

// Bytes read in place: where the walk is served from the archive's mapping
// they are the member's own bytes and the position moves past them, as a
// read's would; a piece running past the member's end, and every piece
// where the walk reads into a buffer, is refused with the position left
// as it was, for the caller to read. Asked for at a position, they are
// answered alike without a move first, and a refusal leaves the position
// where it was before the call. A hint to fetch a piece, inside the member
// or not, moves nothing.
TEST(ArchiveMembers, WalkedMembersReadInPlaceOnlyFromTheMapping) {
  const std::vector<std::size_t> sizes = {5000, 300000, 77, 262144, 40000};
  walk_written_archive("in-place.a", sizes, [&](oxl_archive_walk_source source, oxl *m, std::size_t i) {
    bool mapped = source != OXL_WALK_SOURCE_READ;
    std::string want = member_bytes(i, sizes[i]);
    struct piece {
      std::size_t at, count;
      bool shown;  // by a walk through the mapping
    } pieces[] = {
        {0, 52, true},
        {sizes[i] / 2, 60, sizes[i] / 2 + 60 <= sizes[i]},
        {sizes[i] - 8, 8, true},
        {sizes[i] - 8, 9, false},  // one byte past the member
        {sizes[i], 1, false},      // at its end
        {0, 40000, false},         // long enough to be read with its own checks
    };
    for (const piece &p : pieces) {
      SCOPED_TRACE(p.at);
      const file_ptr elsewhere = static_cast<file_ptr>(sizes[i] / 3);
      ASSERT_EQ(oxl_move_to(m, elsewhere, SEEK_SET), 0);
      oxl_prefetch_in_place_at(m, static_cast<file_ptr>(p.at), p.count);
      oxl_prefetch_in_place_at(m, -1, 1);
      oxl_prefetch_in_place_at(m, std::numeric_limits<file_ptr>::max(), p.count);
      EXPECT_EQ(oxl_position(m), elsewhere);
      const oxl_byte *at_bytes = oxl_read_in_place_at(m, static_cast<file_ptr>(p.at), p.count);
      if (!mapped || !p.shown) {
        EXPECT_EQ(at_bytes, nullptr);
        EXPECT_EQ(oxl_position(m), elsewhere);
      } else {
        ASSERT_NE(at_bytes, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(at_bytes), p.count) == want.substr(p.at, p.count));
        EXPECT_EQ(oxl_position(m), static_cast<file_ptr>(p.at + p.count));
      }
      EXPECT_EQ(oxl_read_in_place_at(m, -1, 1), nullptr);
      ASSERT_EQ(oxl_move_to(m, static_cast<file_ptr>(p.at), SEEK_SET), 0);
      const oxl_byte *bytes = oxl_read_in_place(m, p.count);
      if (!mapped || !p.shown) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(oxl_position(m), static_cast<file_ptr>(p.at));
        continue;
      }
      ASSERT_NE(bytes, nullptr);
      EXPECT_TRUE(std::string(reinterpret_cast<const char *>(bytes), p.count) == want.substr(p.at, p.count));
      EXPECT_EQ(oxl_position(m), static_cast<file_ptr>(p.at + p.count));
      // A read goes on from there.
      if (p.at + p.count < sizes[i]) {
        char next = 0;
        ASSERT_EQ(oxl_read_bytes(&next, 1, m), 1);
        EXPECT_EQ(next, want[p.at + p.count]);
      }
    }
  });
}

// An object's file and section headers are taken in place from the walk's
// mapping when it holds them and read otherwise: whole, a member is
// recognised with the sections the file alone has; cut inside its file
// header, its first section header or a later one, it is refused with the
// same error whichever way the walk is served.
TEST(ArchiveMembers, WalkedObjectsAreRecognisedAlikeFromEverySource) {
  std::ifstream in(fixture("size", "sz.o"), std::ios::binary);
  const std::string object{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(object.size(), 696u);  // 7 section headers at 416, the file's end
  Handle alone(fixture("size", "sz.o"));
  ASSERT_TRUE(oxl_recognize_format(alone.h, OXL_KIND_OBJECT));
  const struct {
    std::size_t length;
    bool recognised;
  } cases[] = {{696, true}, {30, false}, {416 + 20, false}, {416 + 40 * 3 + 8, false}, {695, false}};
  std::vector<std::string> members;
  for (const auto &c : cases) members.push_back(object.substr(0, c.length));
  std::vector<oxl_error_type> first_errors;
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    std::string path = write_archive_of("objects.a", members);
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *last = nullptr;
    std::vector<oxl_error_type> errors;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.length);
      oxl *m = oxl_next_archive_member(a.h, last);
      ASSERT_NE(m, nullptr);
      if (last != nullptr) oxl_close_handle(last);
      last = m;
      oxl_set_error(OXL_E_NONE);
      bool recognised = oxl_recognize_format(m, OXL_KIND_OBJECT);
      EXPECT_EQ(recognised, c.recognised);
      errors.push_back(oxl_last_error());
      if (recognised) {
        EXPECT_EQ(m->section_count, alone.h->section_count);
        EXPECT_STREQ(m->xvec->name, alone.h->xvec->name);
      }
    }
    oxl_close_handle(last);
    std::remove(path.c_str());
    if (first_errors.empty()) first_errors = errors;
    else EXPECT_EQ(errors, first_errors);
  }
}

// The section names of a walked object, from a mapped walk taken where the
// mapping holds them and read otherwise: a whole object and one whose
// name table lacks its final NUL (mended in a copy) are
// named as the same bytes alone are, whichever way the walk is served,
// and the names stay readable once the walk has gone past the member.
TEST(ArchiveMembers, WalkedObjectsNameTheirSectionsAsAlone) {
  std::ifstream in(fixture("size", "sz.o"), std::ios::binary);
  const std::string object{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::size_t kNamesAt = 0x174, kNamesSize = 0x2a;  // section 1, .strtab
  ASSERT_EQ(object.size(), 696u);
  ASSERT_EQ(object[kNamesAt + kNamesSize - 1], '\0');
  std::string unended = object;
  unended[kNamesAt + kNamesSize - 1] = 'x';
  const std::vector<std::string> members = {object, unended, object};
  auto names_of = [](oxl *h) {
    std::vector<std::string> names;
    for (asection *s = h->sections; s != nullptr; s = s->next) names.push_back(s->name);
    return names;
  };
  std::vector<std::vector<std::string>> alone_names;
  for (const std::string &bytes : members) {
    std::string path = testing::TempDir() + "/oxl_archive_reader_" + std::to_string(getpid()) + "_names.o";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    Handle alone(path);
    ASSERT_TRUE(oxl_recognize_format(alone.h, OXL_KIND_OBJECT));
    alone_names.push_back(names_of(alone.h));
    std::remove(path.c_str());
  }
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    std::string path = write_archive_of("names.a", members);
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *last = nullptr;
    for (std::size_t i = 0; i < members.size(); i++) {
      SCOPED_TRACE(i);
      oxl *m = oxl_next_archive_member(a.h, last);
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(oxl_recognize_format(m, OXL_KIND_OBJECT));
      // Where the walk could take the table in place the names are there,
      // but for the table that does not end in its NUL.
      ASSERT_EQ(oxl_move_to(m, kNamesAt, SEEK_SET), 0);
      if (const oxl_byte *table = oxl_read_in_place(m, kNamesSize)) {
        auto *name = reinterpret_cast<const oxl_byte *>(m->sections->name);
        EXPECT_EQ(name >= table && name < table + kNamesSize, i != 1);
      }
      // Looked at after the walk has opened the next member and closed
      // the one before.
      if (last != nullptr) EXPECT_EQ(names_of(last), alone_names[i - 1]);
      if (last != nullptr) oxl_close_handle(last);
      last = m;
    }
    EXPECT_EQ(names_of(last), alone_names.back());
    oxl_close_handle(last);
    std::remove(path.c_str());
  }
}

// An archive cut short while it is walked: the member the cut falls in
// reads what is left and says it is truncated, and the walk ends there.
TEST(ArchiveMembers, ArchiveCutDuringTheWalkReadsShort) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    // Members and cut larger than the walk's read-ahead, so that the bytes
    // past the cut are read after it.
    constexpr std::size_t kMember = 400000;
    constexpr std::size_t kCut = 700000;
    std::string path = write_archive("walk-cut.a", {kMember, kMember, kMember});
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *first = oxl_next_archive_member(a.h, nullptr);
    ASSERT_NE(first, nullptr);
    expect_member_bytes(first, 0, kMember, 4096);
    ASSERT_EQ(truncate(path.c_str(), kCut), 0);
    oxl *second = oxl_next_archive_member(a.h, first);
    ASSERT_NE(second, nullptr);
    oxl_close_handle(first);
    std::string got(kMember, '\0');
    ASSERT_EQ(oxl_move_to(second, 0, SEEK_SET), 0);
    constexpr std::size_t kLeft = kCut - (8 + 60 + kMember + 60);
    EXPECT_EQ(oxl_read_bytes(got.data(), got.size(), second), static_cast<file_ptr>(kLeft));
    EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
    EXPECT_TRUE(got.compare(0, kLeft, member_bytes(1, kLeft)) == 0);
    EXPECT_EQ(oxl_next_archive_member(a.h, second), nullptr);
    oxl_close_handle(second);
    std::remove(path.c_str());
  }
}


// A member read in small pieces across a cut made while the archive is
// walked: the window that would reach past the cut is placed over what the
// file still holds, so the pieces stop exactly at the cut and say the file
// is truncated; no piece is served from beyond it.
TEST(ArchiveMembers, ArchiveCutDuringTheWalkStopsSmallReadsAtTheCut) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    constexpr std::size_t kMember = 400000;
    constexpr std::size_t kCut = 700001;
    std::string path = write_archive("walk-cut-pieces.a", {kMember, kMember, kMember});
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *first = oxl_next_archive_member(a.h, nullptr);
    ASSERT_NE(first, nullptr);
    expect_member_bytes(first, 0, kMember, 4096);
    oxl *second = oxl_next_archive_member(a.h, first);
    ASSERT_NE(second, nullptr);
    oxl_close_handle(first);
    ASSERT_EQ(truncate(path.c_str(), kCut), 0);
    constexpr std::size_t kLeft = kCut - (8 + 60 + kMember + 60);
    std::string want = member_bytes(1, kLeft);
    ASSERT_EQ(oxl_move_to(second, 0, SEEK_SET), 0);
    std::size_t at = 0;
    constexpr std::size_t kPiece = 1000;
    for (;;) {
      char piece[kPiece];
      oxl_clear_thread_error();
      file_ptr got = oxl_read_bytes(piece, kPiece, second);
      ASSERT_GE(got, 0);
      ASSERT_TRUE(want.compare(at, static_cast<std::size_t>(got), piece, static_cast<std::size_t>(got)) == 0) << at;
      at += static_cast<std::size_t>(got);
      if (got < static_cast<file_ptr>(kPiece)) {
        EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
        break;
      }
    }
    EXPECT_EQ(at, kLeft);
    EXPECT_EQ(oxl_next_archive_member(a.h, second), nullptr);
    oxl_close_handle(second);
    std::remove(path.c_str());
  }
}

// A cut inside the stretch of the archive the walk has just looked at: a
// long read there (a section's contents) asks the file's size again rather
// than trusting the window, and reads what is left.
TEST(ArchiveMembers, ArchiveCutInsideTheWindowCutsALongRead) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    constexpr std::size_t kMember = 400000;
    std::string path = write_archive("walk-cut-long.a", {kMember, kMember});
    Handle a(path);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *first = oxl_next_archive_member(a.h, nullptr);
    ASSERT_NE(first, nullptr);
    expect_member_bytes(first, 0, kMember, 4096);
    oxl *second = oxl_next_archive_member(a.h, first);
    ASSERT_NE(second, nullptr);
    oxl_close_handle(first);
    char head[1000];
    ASSERT_EQ(oxl_move_to(second, 0, SEEK_SET), 0);
    ASSERT_EQ(oxl_read_bytes(head, sizeof head, second), static_cast<file_ptr>(sizeof head));
    constexpr std::size_t kData = 8 + 60 + kMember + 60;
    constexpr std::size_t kCut = kData + 20000;
    ASSERT_EQ(truncate(path.c_str(), kCut), 0);
    std::string got(40000, '\0');
    ASSERT_EQ(oxl_move_to(second, 2000, SEEK_SET), 0);
    EXPECT_EQ(oxl_read_bytes(got.data(), got.size(), second), static_cast<file_ptr>(kCut - kData - 2000));
    EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
    EXPECT_TRUE(got.compare(0, kCut - kData - 2000, member_bytes(1, kCut - kData).substr(2000)) == 0);
    oxl_close_handle(second);
    std::remove(path.c_str());
  }
}

// A little-endian ARM relocatable object: .text (16 bytes), .big (`body`
// bytes of contents), .bss (100 bytes, none in the file) and the section
// name table, with the section headers last, as assemblers place them.
std::string arm_object_with_body(std::size_t body) {
  const std::string names = std::string("\0.text\0.big\0.bss\0.shstrtab\0", 28);
  const std::size_t text_at = 52, big_at = text_at + 16, names_at = big_at + body;
  std::size_t headers_at = (names_at + names.size() + 3) & ~std::size_t{3};
  std::string out(headers_at + 5 * 40, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; i++) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out.replace(0, 7, "\x7f" "ELF\x01\x01\x01", 7);
  put(16, 1, 2);                                     // ET_REL
  put(18, 40, 2);                                    // EM_ARM
  put(20, 1, 4);                                     // EV_CURRENT
  put(32, static_cast<std::uint32_t>(headers_at), 4);
  put(36, 0x05000000, 4);                            // EABI version 5
  put(40, 52, 2);
  put(46, 40, 2);
  put(48, 5, 2);                                     // section count
  put(50, 4, 2);                                     // .shstrtab
  for (std::size_t i = 0; i < 16; i++) out[text_at + i] = static_cast<char>(i + 1);
  for (std::size_t i = 0; i < body; i++) out[big_at + i] = static_cast<char>(i * 7);
  out.replace(names_at, names.size(), names);
  struct row {
    std::uint32_t name, type, flags, offset, size;
  };
  const row rows[] = {{1, 1, 6, static_cast<std::uint32_t>(text_at), 16},                    // .text: AX
                      {7, 1, 3, static_cast<std::uint32_t>(big_at), static_cast<std::uint32_t>(body)},  // .big: WA
                      {12, 8, 3, static_cast<std::uint32_t>(names_at), 100},                // .bss: WA, NOBITS
                      {17, 3, 0, static_cast<std::uint32_t>(names_at), static_cast<std::uint32_t>(names.size())}};
  for (std::size_t i = 0; i < 4; i++) {
    std::size_t h = headers_at + (i + 1) * 40;
    put(h, rows[i].name, 4);
    put(h + 4, rows[i].type, 4);
    put(h + 8, rows[i].flags, 4);
    put(h + 16, rows[i].offset, 4);
    put(h + 20, rows[i].size, 4);
    put(h + 32, 1, 4);  // alignment
  }
  return out;
}

// Walks the archive at path, read as ARM objects, with every way of
// serving the walk: hands the first count members to visit with their
// index, each closed once the next is open, and then the archive and the
// last member to end.
void walk_archive_from_every_source(const std::string &path, std::size_t count,
                                    const std::function<void(oxl *, std::size_t)> &visit,
                                    const std::function<void(oxl *, oxl *)> &end) {
  for (oxl_archive_walk_source source : kWalkSources) {
    SCOPED_TRACE(static_cast<int>(source));
    WalkSource walk(source);
    Handle a(path, "elf32-littlearm");
    ASSERT_NE(a.h, nullptr);
    ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
    oxl *last = nullptr;
    for (std::size_t i = 0; i < count; i++) {
      SCOPED_TRACE(i);
      oxl *m = oxl_next_archive_member(a.h, last);
      ASSERT_NE(m, nullptr);
      if (last != nullptr) oxl_close_handle(last);
      last = m;
      visit(m, i);
    }
    end(a.h, last);
    oxl_close_handle(last);
  }
}

// Objects whose section headers and name tables lie a window or more past
// their file headers, and objects that straddle the edges of the windows,
// are recognised with every section and its size whichever way the walk
// is served; a wrong byte in either header table would refuse the object
// or change a size.
TEST(ArchiveMembers, WalkedObjectsWithFarSectionHeadersAreRecognised) {
  const std::size_t bodies[] = {1000, 300000, 40000, 5, 600000, 250000, 262100, 70000};
  std::vector<std::string> members;
  for (std::size_t body : bodies) members.push_back(arm_object_with_body(body));
  std::string path = write_archive_of("walk-objects.a", members);
  walk_archive_from_every_source(
      path, std::size(bodies),
      [&](oxl *m, std::size_t i) {
        SCOPED_TRACE(bodies[i]);
        ASSERT_TRUE(oxl_recognize_format(m, OXL_KIND_OBJECT));
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (asection *s = m->sections; s != nullptr; s = s->next) got.emplace_back(s->name, s->size);
        const std::vector<std::pair<std::string, std::uint64_t>> want = {
            {".text", 16}, {".big", bodies[i]}, {".bss", 100}};
        EXPECT_EQ(got, want);
      },
      [](oxl *archive, oxl *last) {
        EXPECT_EQ(oxl_next_archive_member(archive, last), nullptr);
        EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
      });
  std::remove(path.c_str());
}

// What recognising an object finds: the error code, whether it warned of
// the file, and the sections.
std::string recognition_of(oxl *h) {
  oxl_set_error(OXL_E_NONE);
  bool ok = oxl_recognize_format(h, OXL_KIND_OBJECT);
  std::string out = (ok ? "ok " : "refused ") + std::to_string(static_cast<int>(oxl_last_error()));
  if (h->state.warned) out += " warned";
  if (ok)
    for (asection *s = h->sections; s != nullptr; s = s->next) out += " " + std::string(s->name) + "=" + std::to_string(s->size);
  return out;
}

// The walk fetches ahead what the next members' headers point at (their
// section headers and name tables): members whose headers point past
// their ends, past the archive's, at tables too long or of odd entries,
// or that are too short to hold them, are walked to the end and each is
// recognised or refused as the same bytes are as a file of their own.
// So are members whose section headers the recogniser's checks refuse or
// warn of (links and info indexes past the table, a section past the end
// of the file), which a mapped walk shows it in place and the others
// read.
TEST(ArchiveMembers, WalkedMembersWithWildHeadersAreTakenAsAlone) {
  const std::string good = arm_object_with_body(10);
  auto with_in = [](std::string out, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; i++) out[at + i] = static_cast<char>(value >> (8 * i));
    return out;
  };
  auto with = [&](std::size_t at, std::uint32_t value, int width) { return with_in(good, at, value, width); };
  const std::uint32_t headers_at = static_cast<std::uint32_t>(good.size() - 5 * 40);
  const std::vector<std::string> members = {
      good,
      with(32, 0xfffffff0u, 4),                          // section headers far past the end
      with(32, static_cast<std::uint32_t>(good.size() + 100), 4),  // just past the member
      with(48, 0xffff, 2),                               // a huge count of sections
      with(46, 1, 2),                                    // one-byte entries
      with(46, 0, 2),                                    // empty entries
      with(50, 0xffff, 2),                               // a name table index past the table
      with(headers_at + 4 * 40 + 16, 0xfffffff0u, 4),    // the name table far past the end
      with(headers_at + 4 * 40 + 20, 0xfffffff0u, 4),    // and far too long
      with(headers_at + 2 * 40 + 24, 5, 4),              // .big linked to a header past the table
      with(headers_at + 2 * 40 + 24, 0xff00, 4),         // to a number other machines reserve
      with(headers_at + 4 * 40 + 28, 5, 4),              // .shstrtab's info past the table: no index
      with_in(with(headers_at + 1 * 40 + 8, 0x46, 4), headers_at + 1 * 40 + 28, 5, 4),  // .text's info an index past it
      with_in(with(headers_at + 3 * 40 + 4, 9, 4), headers_at + 3 * 40 + 28, 7, 4),     // a REL header's
      with(headers_at + 1 * 40 + 20, 0x7fffffff, 4),     // .text past the end of the file
      with(4, 2, 1),                                     // a 64-bit file of 32-bit headers
      with(5, 2, 1),                                     // big-endian
      good.substr(0, 63),                                // shorter than a file header
      std::string("\x7f" "ELF", 4),
      good,
  };
  oxltest::MessageCapture capture;
  std::vector<std::string> alone;
  for (std::size_t i = 0; i < members.size(); i++) {
    std::string path = testing::TempDir() + "/oxl_archive_reader_" + std::to_string(getpid()) + "_alone.o";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << members[i];
    }
    Handle h(path, "elf32-littlearm");
    alone.push_back(h.h != nullptr ? recognition_of(h.h) : "unopened");
    std::remove(path.c_str());
  }
  // What the checks of the section headers make of the members made for
  // them.
  const std::pair<std::size_t, const char *> checked[] = {
      {9, "refused 12"}, {10, "refused 12"}, {11, "ok 0 .text=16 .big=10 .bss=100"},
      {12, "refused 12"}, {13, "refused 12"}, {14, "ok 0 warned .text=2147483647 .big=10 .bss=100"}};
  for (const auto &[index, result] : checked) EXPECT_EQ(alone[index], result) << index;
  // The last member claims more bytes than the archive holds.
  std::string path = write_archive_of("wild-headers.a", members);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "big.o/          0           0     0     644     99999999  `\n";
    out << good.substr(0, 100);
  }
  walk_archive_from_every_source(
      path, members.size(), [&](oxl *m, std::size_t i) { EXPECT_EQ(recognition_of(m), alone[i]); },
      [](oxl *archive, oxl *last) {
        oxl *big = oxl_next_archive_member(archive, last);
        if (big != nullptr) {
          EXPECT_EQ(recognition_of(big).rfind("refused", 0), 0u);
          oxl_close_handle(big);
        }
      });
  std::remove(path.c_str());
}

// A member enters format detection without a section table of its own:
// one that detection refuses leaves with an empty table it can make
// sections in and be detected again with, and one recognised after a
// refused try finds its sections by name, as a member recognised at once
// does.
TEST(ArchiveMembers, MembersHaveASectionTableAfterEveryDetection) {
  std::string junk(200, 'j');
  std::string path = write_archive_of("detect-members.a", {junk, arm_object_with_body(10), arm_object_with_body(20)});
  Handle a(path, "elf32-littlearm");
  ASSERT_NE(a.h, nullptr);
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));

  oxl *first = oxl_next_archive_member(a.h, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(oxl_recognize_format(first, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_find_section(first, ".text"), nullptr);
  EXPECT_FALSE(oxl_recognize_format(first, OXL_KIND_CORE));
  EXPECT_NE(oxl_make_section_always(first, ".made"), nullptr);
  EXPECT_NE(oxl_find_section(first, ".made"), nullptr);

  struct row {
    bool archive_first;
    std::uint64_t body;
  } rows[] = {{true, 10}, {false, 20}};
  oxl *last = first;
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    oxl *m = oxl_next_archive_member(a.h, last);
    ASSERT_NE(m, nullptr);
    oxl_close_handle(last);
    last = m;
    if (r.archive_first) EXPECT_FALSE(oxl_recognize_format(m, OXL_KIND_ARCHIVE));
    ASSERT_TRUE(oxl_recognize_format(m, OXL_KIND_OBJECT));
    asection *big = oxl_find_section(m, ".big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, r.body);
    EXPECT_NE(oxl_find_section(m, ".bss"), nullptr);
  }
  oxl_close_handle(last);
  std::remove(path.c_str());
}

// The archive's cache of open members: a member asked for again while it is
// open is the same handle, one closed is opened afresh, and the cache holds
// as many open members as asked for, through members closed in any order.
TEST(ArchiveMembers, CacheGivesOpenMembersAgainAndForgetsClosedOnes) {
  constexpr std::size_t kMembers = 300;
  std::string path = write_archive("cache.a", std::vector<std::size_t>(kMembers, 3));
  Handle a(path);
  ASSERT_NE(a.h, nullptr);
  ASSERT_TRUE(oxl_recognize_format(a.h, OXL_KIND_ARCHIVE));
  // Each member handle is marked with its number the first time it is seen.
  std::vector<std::uintptr_t> marks(kMembers);
  for (std::size_t i = 0; i < kMembers; i++) marks[i] = i + 1;
  auto walk_all = [&](std::vector<oxl *> &members) {
    members.clear();
    oxl *last = nullptr;
    while (oxl *m = oxl_next_archive_member(a.h, last)) {
      members.push_back(m);
      last = m;
    }
    EXPECT_EQ(oxl_last_error(), OXL_E_END_OF_ARCHIVE);
  };
  std::vector<oxl *> first;
  walk_all(first);
  ASSERT_EQ(first.size(), kMembers);
  for (std::size_t i = 0; i < kMembers; i++) first[i]->usrdata = &marks[i];
  EXPECT_EQ(oxl_next_archive_member(a.h, nullptr), first[0]);

  // Close every third member, from the end, and walk again.
  for (std::size_t i = kMembers; i-- > 0;)
    if (i % 3 == 1) oxl_close_handle(first[i]);
  std::vector<oxl *> second;
  walk_all(second);
  ASSERT_EQ(second.size(), kMembers);
  for (std::size_t i = 0; i < kMembers; i++) {
    SCOPED_TRACE(i);
    if (i % 3 == 1) {
      EXPECT_EQ(second[i]->usrdata, nullptr);
      second[i]->usrdata = &marks[i];
    } else {
      EXPECT_EQ(second[i], first[i]);
      EXPECT_EQ(second[i]->usrdata, &marks[i]);
    }
    EXPECT_EQ(second[i]->filename, "m" + std::to_string(i) + ".o");
  }

  // Closed and opened over and over, a few at a time.
  for (int round = 0; round < 50; round++) {
    std::size_t i = static_cast<std::size_t>(round * 7) % kMembers;
    oxl_close_handle(second[i]);
    std::vector<oxl *> again;
    walk_all(again);
    ASSERT_EQ(again.size(), kMembers);
    for (std::size_t j = 0; j < kMembers; j++)
      if (j != i) ASSERT_EQ(again[j], second[j]) << round << " " << j;
    EXPECT_EQ(again[i]->usrdata, nullptr);
    second = again;
  }
  // The archive closes the members still open.
  std::remove(path.c_str());
}

}  // namespace
