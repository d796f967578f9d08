#include "process/program_path.h"

#include <boost/process/search_path.hpp>

namespace vesk {

boost::filesystem::path resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return boost::process::search_path(program);
}

}  // namespace vesk
