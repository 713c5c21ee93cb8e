#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

// Starts tav_sink (sink.cpp, next to this program) as a child process and talks to it over its
// stdin and stdout; the destructor closes its stdin, which ends it, and reaps it.
class SinkProcess {
 public:
  explicit SinkProcess(bool silent = false) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    const std::string path = sinkPath();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(silent ? "--silent" : nullptr), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + path);
    commands_ = fdopen(toChild[1], "w");
    answers_ = fdopen(fromChild[0], "r");
    if (std::fscanf(answers_, " port %d", &port_) != 1) throw std::runtime_error("the sink did not start");
  }
  ~SinkProcess() {
    std::fclose(commands_);
    std::fclose(answers_);
    int status;
    waitpid(pid_, &status, 0);
  }
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vqd/sqc"; }

  // The requests received so far.
  long count() { return ask("c\n"); }
  // Blocks until at least n requests have been received in all; returns the count.
  long waitFor(long n) { return ask("w " + std::to_string(n) + "\n"); }

 private:
  static std::string sinkPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    return dir.substr(0, dir.rfind('/')) + "/tav_sink";
  }
  long ask(const std::string& command) {
    std::fputs(command.c_str(), commands_);
    std::fflush(commands_);
    long count = -1;
    if (std::fscanf(answers_, " count %ld", &count) != 1) throw std::runtime_error("the sink stopped answering");
    return count;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
};
