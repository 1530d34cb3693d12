// A client process whose data folder a test has prepared: the log's path
// may be a FIFO, a socket, a folder or a link. Built as "ostracl", so that
// the extension serves it. It delivers the client's start, one survey and
// the shutdown, each on a thread of its own and with a time limit, and says
// what happened:
//
//   ostracl EXTENSION SCENARIO DATA_FOLDER
//
// Exit 0: the survey came back, the shutdown notification (which logs
// again, so it needs the log mutex) came back while the surveying thread
// was still alive, and the status file holds the survey's keys. Exit 1 with
// a message otherwise; a thread that never comes back ends the process.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "client/sim_api.h"
#include "support/support.h"
#include "ostracl/host_os.h"

namespace {

typedef OcStatus(OC_CALL* EntryPoint)(void);

const int kLimitSeconds = 20;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "hostile_log: FAIL: %s\n", why.c_str());
  fflush(stderr);
  // A thread may be stuck for good: leave without waiting for it.
  _Exit(1);
}

// One notification on a thread of its own that stays alive until the end of
// the run, so that a mutex it kept would stay kept.
class Deliverer {
 public:
  void Start(uint16_t id, const std::string& path) {
    thread_ = std::thread([this, id, path] {
      OcStatus results[4];
      SimDeliver(id, path.empty() ? nullptr : path.c_str(), results, 4);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return finish_; });
    });
  }
  bool WaitDone(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; });
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finish_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool finish_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: ostracl EXTENSION SCENARIO DATA_FOLDER\n");
    return 2;
  }
  std::string extension = argv[1];
  std::string data = hostos::AbsolutePath(argv[3]);
  std::string text;
  if (!support::ReadWholeFile(argv[2], &text)) {
    Fail(std::string("cannot read the scenario ") + argv[2]);
  }

  std::string work = data.substr(0, data.find_last_of(hostos::kSeparator));
  std::string program = work + hostos::kSeparator + "program";
  SimPaths paths{work.c_str(), data.c_str(), data.c_str(), program.c_str()};
  char error[1024] = {0};
  if (!SimConfigure(text.data(), text.size(), argv[2], &paths, error, sizeof error))
    Fail(std::string("bad scenario: ") + error);
#if !defined(_WIN32)
  hostos::SetEnv("KOLVANE1_SYSTEM_DIR", work + "/system");
#endif

  std::string why;
  void* plugin = hostos::LoadPlugin(extension, &why);
  if (plugin == nullptr) Fail("cannot load " + extension + ": " + why);
  auto entry = reinterpret_cast<EntryPoint>(hostos::FindSymbol(plugin, "MainEntryPoint", &why));
  if (entry == nullptr) Fail("no MainEntryPoint: " + why);
  if (entry() != 0) Fail("MainEntryPoint did not succeed");

  // Each notification on a thread of its own, all alive until the end: the
  // first logs the start line, the second surveys, the third logs again and
  // so needs the log mutex that the other two have used.
  Deliverer arm, survey, shutdown;
  arm.Start(73, "");
  if (!arm.WaitDone(kLimitSeconds))
    Fail("the first notification did not come back within " + std::to_string(kLimitSeconds) + " s");
  survey.Start(63, "cache.oxw");
  if (!survey.WaitDone(kLimitSeconds))
    Fail("the survey did not come back within " + std::to_string(kLimitSeconds) + " s");
  if (SimSurveys() != 1) Fail("no survey ran");
  shutdown.Start(69, "");
  if (!shutdown.WaitDone(kLimitSeconds))
    Fail("the shutdown notification did not come back: the log mutex was left held");
  shutdown.Finish();
  survey.Finish();
  arm.Finish();

  std::string status = support::ReadWholeFile(data + hostos::kSeparator + "kolvane1.ini");
  for (const char* want : {"MailServer=Mail01/Acme", "UsingLocalReplica=2", "TemplateName=StdMail"})
    if (status.find(want) == std::string::npos)
      Fail(std::string("the status file lacks ") + want + ": the survey did not go on");
  hostos::UnloadPlugin(plugin);
  printf("hostile_log: the survey and the shutdown came back; the status file is written\n");
  return 0;
}
