// A stand-in for the virtual gamepad bus's installer: it checks its quiet-install arguments and
// makes the simulated gamepad bus present by creating "vigembus" in $QUIL_GAMEPAD_BUS_DIR
// (else /run/quilmar-app/gamepad-bus). Tests steer it with QUIL_PAD_SETUP_EXIT (the exit code to
// end with) and QUIL_PAD_SETUP_SLEEP_MS (a hanging installer).
//
// A process's exit status here holds only 8 bits, while an installer's exit code is 32 bits (3010
// is "installed, restart required"): when descriptor 3 is open, the full code is also written there
// as decimal text, as the service expects.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "/exenoui") != 0 || std::strcmp(argv[2], "/qn") != 0 ||
      std::strcmp(argv[3], "/norestart") != 0)
    return 1639;  // invalid command line
  if (const char* ms = std::getenv("QUIL_PAD_SETUP_SLEEP_MS")) ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
  const char* exit_code = std::getenv("QUIL_PAD_SETUP_EXIT");
  const int code = exit_code ? std::atoi(exit_code) : 0;
  if (code == 0 || code == 3010) {
    const char* d = std::getenv("QUIL_GAMEPAD_BUS_DIR");
    const std::filesystem::path dir = d && *d ? d : "/run/quilmar-app/gamepad-bus";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "vigembus") << "present\n";
  }
  const std::string text = std::to_string(code);
  if (::write(3, text.data(), text.size()) < 0) {
    // No channel: the exit status alone tells.
  }
  return code;
}
