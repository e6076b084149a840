/* The linked program of the link benchmark: an in-memory SQLite database
   with two tables, inserts in a transaction, a join with grouping, a
   function of our own called back by SQLite, and the library's version
   check.  What it prints depends only on the data, so the programs linked
   by both linkers must print the same. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sqlite3.h"

/* Sets up one connection, registers the SQL function, creates and fills the tables, then prints
   what a series of queries returns. Plain SQL goes through run, which has SQLite call print_row
   for each result row, while the inserts use prepared statements stepped directly. Failures of
   either kind are ORed into one flag that becomes the exit status, so a failed step does not stop
   the later ones. The function must be registered before the query that calls it, and cities must
   go in before trips, which refer to them by id. */
static int print_row(void *tag, int columns, char **values, char **names) {
  printf("%s:", (const char *)tag);
  for (int i = 0; i < columns; i++) printf(" %s=%s", names[i], values[i] ? values[i] : "NULL");
  putchar('\n');
  return 0;
}

/* Reverses bytes, so "Porto" gives "otroP"; SQL NULL stays NULL. */
static void reverse_text(sqlite3_context *context, int argc, sqlite3_value **argv) {
  (void)argc;
  const unsigned char *text = sqlite3_value_text(argv[0]);
  if (text == NULL) {
    sqlite3_result_null(context);
    return;
  }
  size_t n = strlen((const char *)text);
  char *out = malloc(n + 1);
  for (size_t i = 0; i < n; i++) out[i] = (char)text[n - 1 - i];
  out[n] = '\0';
  /* Passing free hands the buffer to SQLite, which releases it when done; n leaves out the
     terminator. */
  sqlite3_result_text(context, out, (int)n, free);
}

/* The tag reaches print_row as its callback argument and labels each row. An error message belongs
   to the caller and goes back through sqlite3_free. */
static int run(sqlite3 *db, const char *tag, const char *sql) {
  char *error = NULL;
  if (sqlite3_exec(db, sql, print_row, (void *)tag, &error) != SQLITE_OK) {
    printf("%s failed: %s\n", tag, error);
    sqlite3_free(error);
    return 1;
  }
  return 0;
}

int main(void) {
  sqlite3 *db;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    puts("open failed");
    return 1;
  }
  printf("threadsafe %d, version number %s\n", sqlite3_threadsafe(),
         sqlite3_libversion_number() >= 3000000 ? "3.x" : "old");
  sqlite3_create_function(db, "reverse", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, reverse_text, NULL, NULL);
  int failed = run(db, "create",
                   "CREATE TABLE city(id INTEGER PRIMARY KEY, name TEXT, country TEXT);"
                   "CREATE TABLE trip(id INTEGER PRIMARY KEY, city INTEGER REFERENCES city(id),"
                   " km REAL, note TEXT);"
                   "CREATE INDEX trip_city ON trip(city);");
  static const char *const cities[][2] = {{"Lisbon", "PT"}, {"Porto", "PT"}, {"Oslo", "NO"},
                                          {"Bergen", "NO"}, {"Kyoto", "JP"}, {"Osaka", "JP"}};
  sqlite3_stmt *insert;
  sqlite3_prepare_v2(db, "INSERT INTO city(name, country) VALUES(?, ?)", -1, &insert, NULL);
  for (size_t i = 0; i < sizeof cities / sizeof cities[0]; i++) {
    /* The array is static, so SQLite may use the strings without copying them. */
    sqlite3_bind_text(insert, 1, cities[i][0], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, cities[i][1], -1, SQLITE_STATIC);
    failed |= sqlite3_step(insert) != SQLITE_DONE;
    /* A stepped statement must be reset before new values can be bound. */
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  /* One transaction spares a separate commit for each insert. */
  failed |= run(db, "begin", "BEGIN");
  sqlite3_prepare_v2(db, "INSERT INTO trip(city, km, note) VALUES(?, ?, printf('trip %d', ?))", -1, &insert,
                     NULL);
  for (int i = 0; i < 3000; i++) {
    /* Ids cycle through 1 to 6, the rowids the cities got in insertion order: i = 5 gives 1 + 35 %
       6 = 6. */
    sqlite3_bind_int(insert, 1, 1 + (i * 7) % 6);
    sqlite3_bind_double(insert, 2, (i % 97) * 1.5 + 0.25);
    sqlite3_bind_int(insert, 3, i);
    failed |= sqlite3_step(insert) != SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  failed |= run(db, "commit", "COMMIT");
  /* Notes compare as text, so "trip 999" beats "trip 2999" as the last one for NO. */
  failed |= run(db, "by country",
                "SELECT c.country, count(*) AS trips, printf('%.2f', sum(t.km)) AS km,"
                " max(t.note) AS last FROM trip t JOIN city c ON c.id = t.city"
                " GROUP BY c.country ORDER BY c.country");
  failed |= run(db, "reversed", "SELECT reverse(name) AS r FROM city WHERE country <> 'NO' ORDER BY r");
  failed |= run(db, "window",
                "SELECT name, rank() OVER (ORDER BY n DESC) AS place FROM"
                " (SELECT c.name, count(*) AS n FROM trip t JOIN city c ON c.id = t.city"
                " WHERE t.km > 70 GROUP BY c.name) ORDER BY place, name");
  /* The row with n = 12 is not extended, so the list ends at 12! = 479001600. */
  failed |= run(db, "cte",
                "WITH RECURSIVE f(n, v) AS (SELECT 1, 1 UNION ALL SELECT n + 1, v * (n + 1) FROM f"
                " WHERE n < 12) SELECT group_concat(v, ',') AS fact FROM f");
  failed |= run(db, "json", "SELECT json_object('a', 1, 'b', json_array(2, 3)) AS j");
  sqlite3_close(db);
  return failed;
}
