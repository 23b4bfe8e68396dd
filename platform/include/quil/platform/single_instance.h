#pragma once
// One running copy of a program per user: the first start holds a lock file and serves a socket beside
// it, in the user's private runtime folder; a second start finds the lock held, hands its arguments
// and working folder to the first over the socket, and ends.
//
//   auto si = SingleInstance::acquire(dir, "quilmar-app.desktop", argv, cwd, on_second_start);
//   if (!si) ...;                           // the folder cannot be made private, or nobody answers
//   if (!si->primary()) return 0;           // handed over: this start ends here
//   // primary: on_second_start(args, cwd) runs on the listener's thread for each later start
//
// The message is the working folder and then each argument, every one ended by a NUL byte; the
// first start reads at most 1 MiB of it and only from a process of the same user.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quil::single {

using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
public:
  static tl::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& dir,
                                                                             const std::string& name,
                                                                             const std::vector<std::string>& args,
                                                                             const std::string& cwd,
                                                                             SecondStart on_second_start);
  virtual ~SingleInstance() = default;
  // True for the first start; false when this start handed its arguments over.
  virtual bool primary() const = 0;
};

// The message a second start sends (exposed for tests).
std::string second_start_message(const std::vector<std::string>& args, const std::string& cwd);
// Its reading: none when it is not a working folder followed by at least one argument.
bool second_start_read(const std::string& message, std::vector<std::string>& args, std::string& cwd);

}  // namespace quil::single
