/*
 * Starts programs with posix_spawn and collects what they print and how they end. A Child reserves
 * temporary names, builds the environment and spawns in its constructor; the child writes straight
 * to files, which the parent can read while it is still running. The wait_for functions watch
 * those files without reaping, so wait() can still fetch the exit status and fill the cached
 * result. run_process does the whole sequence in one call, and free_port_pair stands apart as a
 * helper for network tests.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace varek_test {

namespace {

// A file that cannot be opened gives an empty string. That is what leaves `out` empty when
// standard output went elsewhere and out_path_ was never created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh name; the empty file reserves it until the child's files are gone.
std::string temp_path() {
  // mkstemp writes the chosen name over the X's, so the template has to be a writable array.
  char buf[] = "/tmp/varek_e2e_XXXXXX";
  int fd = ::mkstemp(buf);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return buf;
}

// The '=' after the name keeps a longer name from matching: "PATH" matches "PATH=/bin" but not
// "PATHS=/bin". The size test comes first so that entry[name.size()] stays inside the string.
bool name_is(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& opts)
    : timeout_s_(opts.timeout_s) {
  // Files rather than pipes: no risk of a full pipe stalling the child.
  out_base_ = temp_path();
  err_base_ = temp_path();
  out_path_ = out_base_ + ".out";
  err_path_ = err_base_ + ".err";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = false;
    for (const auto& n : opts.unset_env) drop = drop || name_is(entry, n);
    // Drops an inherited entry that set_env gives again, so the child does not see the same name
    // twice. For "A=1" the compared name is "A".
    for (const auto& s : opts.set_env) drop = drop || name_is(entry, s.substr(0, s.find('=')));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), opts.set_env.begin(), opts.set_env.end());

  // argv and envp hold pointers into program, args and env and end with a null pointer, as
  // posix_spawn requires. Those strings must stay unchanged until the spawn call returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (opts.stdout_closed_pipe) {
    // Close-on-exec keeps both original descriptors out of the child's program; the copy that dup2
    // makes as descriptor 1 does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(pipe_fds[0]);  // nobody will ever read
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdout_closed_pipe) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  } else {
    const std::string& out = opts.stdout_path.empty() ? out_path_ : opts.stdout_path;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, which is why rc goes to
  // strerror.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  pid_ = pid;
}

Child::~Child() {
  // A child nobody waited for is killed first, so the wait() that follows only has to reap it. The
  // files go last, after wait() has read them.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  for (const auto& p : {out_path_, err_path_, out_base_, err_base_}) std::remove(p.c_str());
}

std::string Child::out_so_far() const { return slurp(out_path_); }
std::string Child::err_so_far() const { return slurp(err_path_); }

bool Child::wait_for_output(const std::string& text, int timeout_s) const {
  return wait_for(out_path_, text, timeout_s);
}
bool Child::wait_for_error(const std::string& text, int timeout_s) const { return wait_for(err_path_, text, timeout_s); }

bool Child::wait_for(const std::string& path, const std::string& text, int timeout_s) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Reads only what was appended since the last look (a chatty child writes
  // hundreds of megabytes; reading it all every few milliseconds would fall
  // behind the child), keeping the tail a match may straddle.
  std::ifstream in(path, std::ios::binary);
  std::string window;
  const auto seen = [&] {
    char buf[1 << 16];
    // Clears the end-of-file state left by the previous look; without it no later read would
    // return newly appended bytes.
    in.clear();
    for (;;) {
      in.read(buf, sizeof buf);
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      window.append(buf, static_cast<size_t>(n));
      if (window.find(text) != std::string::npos) return true;
      // Keeps the last text.size() bytes. With "frame" split as "fra" and "me" over two reads,
      // "fra" is still in the window when "me" arrives.
      if (window.size() > text.size()) window.erase(0, window.size() - text.size());
    }
    return false;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen()) return true;
    // Zeroed because waitid with WNOHANG also returns 0 while the child is running; si_pid then
    // stays 0 and differs from pid_. Once the child has ended, one last look catches what it wrote
    // just before.
    siginfo_t info{};
    // Peek without reaping: has the child ended?
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

ProcessResult Child::wait() {
  // The process can be reaped once only, so later calls return the stored result.
  if (reaped_) return result_;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
  for (;;) {
    pid_t w = ::waitpid(pid_, &wstatus, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      result_.err = "[killed after timeout]\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  // Follows the shell's convention: a child ended by signal 9 gets status 137, and `signal` tells
  // it from a plain exit with 137.
  result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  result_.out = slurp(out_path_);
  // Appended, so that a timeout notice set above stays in front of the child's own text.
  result_.err += slurp(err_path_);
  return result_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& opts) {
  Child child(program, args, opts);
  return child.wait();
}

int free_port_pair(int lowest, int span) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = lowest + static_cast<int>((::getpid() * 7919 + attempt * 104729) % span);
    bool ok = true;
    // Both ports must bind; `ok` in the condition ends the probe at the first one that is taken.
    for (int p = base; p < base + 2 && ok; ++p) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (ok) return base;
  }
  return -1;
}

}  // namespace varek_test
