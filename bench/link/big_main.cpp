// The linked program of the big static link benchmark: SQLite (its
// amalgamation, linked in whole) driven from C++ that uses the parts of the
// C++ library a real program pulls in: iostreams and string streams, regular
// expressions, threads with a mutex and futures, exceptions thrown across
// frames, locales, containers and algorithms.  What it prints depends only
// on the data, so the programs linked by both linkers must print the same.
#include <algorithm>
#include <filesystem>
#include <random>
#include <cmath>
#include <cstdint>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sqlite3.h"

namespace {

struct sql_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class database {
 public:
  database() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw sql_error("open failed");
  }
  ~database() { sqlite3_close(db_); }
  database(const database &) = delete;
  database &operator=(const database &) = delete;

  void exec(const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "unknown";
      sqlite3_free(error);
      throw sql_error(text);
    }
  }

  std::vector<std::vector<std::string>> rows(const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw sql_error(sqlite3_errmsg(db_));
    std::vector<std::vector<std::string>> result;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); i++) {
        const unsigned char *text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// Words of a small text, counted by several threads over slices of it.
std::map<std::string, int> count_words(const std::vector<std::string> &lines) {
  std::map<std::string, int> counts;
  std::mutex lock;
  std::vector<std::thread> workers;
  const std::regex word("[A-Za-z]+");
  for (unsigned part = 0; part < 4; part++) {
    workers.emplace_back([&, part] {
      std::map<std::string, int> local;
      for (size_t i = part; i < lines.size(); i += 4)
        for (std::sregex_iterator it(lines[i].begin(), lines[i].end(), word), end; it != end; ++it) {
          std::string w = it->str();
          std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
          local[w]++;
        }
      std::lock_guard<std::mutex> guard(lock);
      for (const auto &[w, n] : local) counts[w] += n;
    });
  }
  for (auto &worker : workers) worker.join();
  return counts;
}

int checked_ratio(int a, int b) {
  if (b == 0) throw std::domain_error("division by zero");
  return a / b;
}

}  // namespace

int main() {
  int failed = 0;
  try {
    database db;
    db.exec("CREATE TABLE city(id INTEGER PRIMARY KEY, name TEXT, country TEXT);"
            "CREATE TABLE trip(id INTEGER PRIMARY KEY, city INTEGER, km REAL, note TEXT);");
    const char *const cities[][2] = {{"Lisbon", "PT"}, {"Porto", "PT"}, {"Oslo", "NO"},
                                     {"Bergen", "NO"}, {"Kyoto", "JP"}, {"Osaka", "JP"}};
    for (const auto &city : cities)
      db.exec(std::string("INSERT INTO city(name, country) VALUES('") + city[0] + "', '" + city[1] + "')");
    db.exec("BEGIN");
    for (int i = 0; i < 2000; i++) {
      std::ostringstream sql;
      sql << "INSERT INTO trip(city, km, note) VALUES(" << 1 + (i * 7) % 6 << ", " << std::fixed
          << std::setprecision(2) << (i % 97) * 1.5 + 0.25 << ", 'trip " << i << " to the coast')";
      db.exec(sql.str());
    }
    db.exec("COMMIT");
    for (const auto &row : db.rows("SELECT c.country, count(*), printf('%.2f', sum(t.km)) FROM trip t"
                                   " JOIN city c ON c.id = t.city GROUP BY c.country ORDER BY c.country"))
      std::cout << "country " << row[0] << ": " << row[1] << " trips, " << row[2] << " km\n";

    // Notes matched by a regular expression with groups, then summed.
    const std::regex note("trip ([0-9]+)([0-9]) to the (\\w+)");
    long sum = 0;
    std::set<std::string> places;
    for (const auto &row : db.rows("SELECT note FROM trip WHERE km > 140 ORDER BY id")) {
      std::smatch m;
      if (std::regex_match(row[0], m, note)) {
        sum += std::stol(m[1].str()) * 10 + std::stoi(m[2].str());
        places.insert(m[3].str());
      }
    }
    std::cout << "regex sum " << sum << " over " << places.size() << " place(s)\n";
    std::cout << "replaced: " << std::regex_replace(std::string("a1b22c333"), std::regex("[0-9]+"), "<$&>")
              << '\n';

    // A query that fails, and its error caught as an exception.
    try {
      db.exec("SELECT * FROM no_such_table");
      failed = 1;
    } catch (const sql_error &e) {
      std::cout << "caught: " << e.what() << '\n';
    }
  } catch (const std::exception &e) {
    std::cout << "failed: " << e.what() << '\n';
    failed = 1;
  }

  std::vector<std::string> lines = {"The quick brown fox jumps over the lazy dog",
                                    "the dog sleeps; the fox runs", "Quick thinking, quick hands",
                                    "over and over the river runs", "A lazy river, a quick fox"};
  for (const auto &[w, n] : count_words(lines))
    if (n > 1) std::cout << w << '=' << n << ' ';
  std::cout << '\n';

  // Futures run on their own threads; one throws, and the exception
  // reaches the waiting thread.
  auto good = std::async(std::launch::async, [] { return checked_ratio(84, 2); });
  auto bad = std::async(std::launch::async, [] { return checked_ratio(1, 0); });
  std::cout << "ratio " << good.get() << '\n';
  try {
    bad.get();
    failed = 1;
  } catch (const std::domain_error &e) {
    std::cout << "future threw: " << e.what() << '\n';
  }

  std::unordered_map<int, double> roots;
  for (int i = 1; i <= 10; i++) roots[i] = std::sqrt(static_cast<double>(i));
  double total = std::accumulate(roots.begin(), roots.end(), 0.0, [](double a, const auto &p) { return a + p.second; });
  std::cout << std::setprecision(6) << "roots " << total << '\n';
  // Wide strings through their own regular expressions and streams, paths
  // taken apart, and a seeded generator: more of the library, same output.
  std::wostringstream wide;
  const std::wregex wword(L"[a-z]+");
  const std::wstring wtext = L"alpha beta, gamma; delta";
  for (std::wsregex_iterator it(wtext.begin(), wtext.end(), wword), end; it != end; ++it)
    wide << it->str().size() << L' ';
  std::string narrow;
  for (wchar_t c : wide.str()) narrow += static_cast<char>(c);
  std::cout << "wide lengths " << narrow << '\n';
  const std::filesystem::path path("/srv/data/archive.tar.gz");
  std::cout << "path " << path.parent_path().string() << ' ' << path.stem().string() << ' '
            << path.extension().string() << ' ' << (path / "..." / "x").lexically_normal().string() << '\n';
  std::mt19937 generator(12345);
  std::uniform_int_distribution<int> dice(1, 6);
  int rolls = 0;
  for (int i = 0; i < 100; i++) rolls += dice(generator);
  std::cout << "rolls " << rolls << '\n';
  std::cout << "sqlite " << (sqlite3_libversion_number() >= 3000000 ? "3.x" : "old") << '\n';
  return failed;
}
