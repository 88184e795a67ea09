// reflow-restore: puts a text that a run kept beside a file back into it.
#include "reflow/restore.h"
#include "reflow/system/posix_platform.h"

int main(int argc, char** argv) {
  reflow::PosixPlatform platform;
  return reflow::run_restore(argc, argv, platform);
}
