// oxl-driver: a thin front end over the library's write and link side, one
// subcommand a job.  Each subcommand lives in its own driver_<job>.cpp and
// returns the process's exit status.
#ifndef OXL_DRIVER_H
#define OXL_DRIVER_H

#include <string>

#include "oxl.h"

int driver_copy(int argc, char **argv);
int driver_print(int argc, char **argv);
int driver_synthetic(int argc, char **argv);
int driver_archive(int argc, char **argv);
int driver_link(int argc, char **argv);

// What `copy` is asked to do with each object it copies.
struct driver_copy_options {
  const char *output_target = nullptr;  // --output-target=NAME, else the input's own
  bool strip_debug = false;             // --strip-debug
  bool strip_all = false;               // --strip-all
};

// Copies one opened input object (or core file) into an output handle
// opened for writing; false with the library's error code set on failure.
bool driver_copy_object(oxl *ihandle, oxl *ohandle, const driver_copy_options &options);

// Copies an opened input archive into OUT member by member, keeping its
// form; returns the exit status.
int driver_copy_archive(oxl *ihandle, const char *out, const driver_copy_options &options);

// "oxl-driver: FILE: message" on standard error; FILE may be null.
void driver_error(const char *file, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "oxl-driver: FILE: <library error text>" for the current library error.
void driver_library_error(const char *file);

// Removes what a failed job wrote at PATH: a regular file only, so a failed
// write to a device (/dev/null) leaves the device alone.
void driver_remove_output(const char *path);

// An output file that is removed again unless the job reaches keep(): every
// failure path leaves nothing behind.
class driver_output_guard {
 public:
  explicit driver_output_guard(const char *path) : path_(path != nullptr ? path : "") {}
  driver_output_guard(const driver_output_guard &) = delete;
  driver_output_guard &operator=(const driver_output_guard &) = delete;
  ~driver_output_guard();
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

#endif
