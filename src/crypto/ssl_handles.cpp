#include "crypto/ssl_handles.h"

#include <openssl/err.h>

#include <iostream>

namespace vesk {

BioPtr open_key_file(const std::string& path) {
  BioPtr file(BIO_new_file(path.c_str(), "rb"));
  if (!file) {
    // Reported in our own words; the entries the failure queued would otherwise
    // surface in the next, unrelated "SSL error: " line.
    ERR_clear_error();
    // The protocol's text: peers and log readers match it byte for byte; do not correct it.
    std::cerr << "Failed to open file: " << path << std::endl;
  }
  return file;
}

void report_ssl_error() {
  char text[512];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  // One failing call can queue several entries; the oldest is the cause and the rest
  // would otherwise be blamed on whatever fails next on this thread.
  ERR_clear_error();
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  std::cerr << "SSL error: " << text << std::endl;
}

}  // namespace vesk
