// The causes that every platform's file operations report, so that callers
// can tell them apart with Error::Is whatever the platform.
#include "internal/discovery/config/files.h"

namespace velto::discovery {

using base::Error;

const Error& ErrFileNotExist() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

const Error& ErrFileExist() {
  static const Error err = Error::New("file exists");
  return err;
}

const Error& ErrNotPrivate() {
  static const Error err = Error::New("not private to this user");
  return err;
}

const Error& ErrFileTooLarge() {
  static const Error err = Error::New("file too large");
  return err;
}

}  // namespace velto::discovery
