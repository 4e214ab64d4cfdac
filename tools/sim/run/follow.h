// explain --follow FILE: the file read as `tail -f` reads it, from its start and on as it
// grows, onto a pipe set in place of standard input, so that the capture reader reads a file
// that is still being written as it reads `adb logcat | quarnel-sim explain -`.
#pragma once

#include <string>
#include <thread>

namespace sim {

class Follower {
  public:
    // Opens path (name: as messages show it) and starts copying it; SIGINT and SIGTERM end the
    // copy once what the file holds is copied, and so end standard input. Throws DeviceError
    // when path cannot be opened.
    Follower(const std::string& path, const std::string& name);
    // Stops the copy, if the reader stopped first, and waits for it.
    ~Follower();

    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

  private:
    void copy();

    int file_ = -1;
    int pipe_ = -1;  // its write end
    std::thread thread_;
};

}  // namespace sim
