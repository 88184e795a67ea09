// strip: reflows a text file with CR CR LF line ends in place.
#include "reflow/base/constants.h"
#include "reflow/run.h"
#include "reflow/system/posix_platform.h"

int main(int argc, char** argv) {
  reflow::PosixPlatform platform;
  return reflow::run_tool(reflow::strip_tool, argc, argv, platform);
}
