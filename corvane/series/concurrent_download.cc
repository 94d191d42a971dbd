// The concurrent candle download's event loop (see concurrent_download.h).
//
// One pass of the loop takes note of the series the writer has written,
// hands the finished ones on to it in grid order, starts at most one request
// when the pacer, the window and the series' own pauses allow it (admitting
// the next series of the grid when no admitted one is ready), lets libcurl
// work and judges the finished transfers; it sleeps in curl_multi_poll when
// it started nothing. A request counts as started when libcurl is about to
// put it on the wire: the transfer's send gate asks the pacer then, and
// holds the request back (to be sent again later, as the same attempt) when
// the window is full, which only a resend of the transport's own or a
// slowed-down rate can meet. No new request is handed to libcurl while
// another still waits for its connection, so the pacer's window holds for
// the times the exchange sees.

#include "concurrent_download.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_run.h"
#include "exchange.h"
#include "http_transport.h"
#include "pacer.h"
#include "series_window.h"
#include "series_writer.h"
#include "stored_series.h"

namespace corvane {

namespace {

constexpr int64_t kMicrosPerMilli = 1000;
constexpr long kLongestPollMs = 1000;

// One series being downloaded.
struct SeriesTask {
  int64_t index = 0;
  CandlePaging paging;  // the series' pages so far
  StoreAssist assist;   // the candle store's part in them
  std::string url;      // the request of the series' current page
  std::string hopURL;   // the request of the current redirect hop
  int attempt = 1;
  int rateLimitedAnswers = 0;
  long hops = 0;            // redirects followed in this attempt
  long budgetMs = 0;        // what the attempt has left of its time-out
  int64_t readyAt = 0;      // may be sent (again) from then on
  bool finishing = false;   // failed for good, waiting out its last pause
  CandlesResult result;     // the final result while finishing

  // The transfer in progress, if any.
  CURL* easy = nullptr;
  std::unique_ptr<HttpTransfer> transfer;
  int64_t addedAt = 0;      // handed to libcurl
  int64_t firstSentAt = 0;  // first request on the wire
  bool sent = false;        // the transfer has put a request on the wire
};

struct Download {
  SweepRun* run = nullptr;
  long timeoutMs = 0;
  CURLM* multi = nullptr;
  Pacer pacer;
  SeriesWindow window;
  std::vector<std::unique_ptr<SeriesTask>> tasks;
  std::vector<CURL*> idleHandles;
  int awaitingSend = 0;  // transfers handed to libcurl that sent nothing yet
  bool keepBodies = false;  // the run records an archive
  // The bytes of the last few series finished: a request in flight is
  // expected to bring as much as the largest of them.
  std::array<size_t, 8> recentBytes{};
  size_t finishedCount = 0;
  SeriesWriter writer;
};

int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

const std::string& symbolOf(const Download& d, int64_t index) {
  return d.run->cfg->symbols[static_cast<size_t>(index / static_cast<int64_t>(intervals.size()))];
}

std::string_view intervalOf(int64_t index) {
  return intervals[static_cast<size_t>(index % static_cast<int64_t>(intervals.size()))];
}

void beginAttempt(Download& d, SeriesTask& task, int64_t at) {
  task.hopURL = task.url;
  task.hops = 0;
  task.budgetMs = d.timeoutMs;
  task.readyAt = at;
}

SeriesTask* admitSeries(Download& d, int64_t now) {
  auto task = std::make_unique<SeriesTask>();
  task->index = windowAdmit(d.window);
  PagingOptions paging;
  paging.want = d.run->cfg->candles;
  paging.keepPages = d.keepBodies;
  task->paging = startPaging(paging);
  task->assist = startStoreAssist(d.run->cfg->store.get(), symbolOf(d, task->index),
                                  barCodeFor(intervalOf(task->index)), paging.want);
  task->url = pageURL(symbolOf(d, task->index), barCodeFor(intervalOf(task->index)),
                      task->paging.next);
  beginAttempt(d, *task, now);
  d.tasks.push_back(std::move(task));
  return d.tasks.back().get();
}

// The bytes the requests in flight are expected to bring: what each has
// received, or as much as the largest recent series when that is more;
// and the pages that series being paged hold.
size_t arrivingBytes(const Download& d) {
  const size_t expected = *std::max_element(d.recentBytes.begin(), d.recentBytes.end());
  size_t bytes = 0;
  for (const auto& task : d.tasks) {
    if (task->transfer != nullptr) {
      bytes += std::max(expected, task->transfer->response.body.capacity());
    }
    bytes += pagingBytes(task->paging);
  }
  return bytes;
}

// Admits, finished at once, the series next in grid order that a stopped
// run already archived (when resuming), as far as the window has room.
void admitTakenOver(Download& d) {
  CandlesResult got;
  while (windowMayAdmit(d.window, arrivingBytes(d)) &&
         seriesFromStoppedRun(*d.run, d.window.nextToAdmit, &got)) {
    const int64_t index = windowAdmit(d.window);
    windowFinish(d.window, index, std::move(got));
    got = CandlesResult{};
  }
}

// The earliest series in grid order that may be sent at now.
SeriesTask* nextToSend(Download& d, int64_t now) {
  SeriesTask* best = nullptr;
  for (auto& task : d.tasks) {
    if (task->easy != nullptr || task->finishing || task->readyAt > now) continue;
    if (best == nullptr || task->index < best->index) best = task.get();
  }
  return best;
}

CURL* takeHandle(Download& d) {
  if (d.idleHandles.empty()) return curl_easy_init();
  CURL* easy = d.idleHandles.back();
  d.idleHandles.pop_back();
  return easy;
}

HttpRequest hopRequest(const SeriesTask& task) {
  HttpRequest request;
  request.url = task.hopURL;
  request.timeoutMs = std::max(1L, task.budgetMs);
  request.errorBodyLimit = kCandleRules.errorBodyLimit;
  request.maxBodyBytes = kCandleRules.maxBodyBytes;
  request.followRedirects = false;
  return request;
}

void handleAnswer(Download& d, SeriesTask& task, HttpResponse resp, int64_t now);

// One line of the trace: the start's time as the pacer took it, in
// microseconds of the monotonic clock. The trace is a debugging aid: a
// failed write is let go.
void traceStart(const Download& d, int64_t now) {
  const int fd = d.run->traceFd;
  if (fd < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(now));
  if (n > 0 && ::write(fd, line, static_cast<size_t>(n)) < 0) return;
}

// The send gate of a transfer: a request goes on the wire only when the
// pacer's window allows a start now, and counts as one.
bool mayGoOnWire(Download& d, SeriesTask& task) {
  const int64_t now = nowMicros();
  if (pacerNextStart(d.pacer, now) > now) return false;
  traceStart(d, now);
  if (task.sent) {
    pacerExtraStart(d.pacer, now);
    return true;
  }
  pacerStarted(d.pacer, now);
  task.sent = true;
  task.firstSentAt = now;
  d.awaitingSend--;
  return true;
}

// Hands the task's next request to libcurl.
void startTransfer(Download& d, SeriesTask& task, int64_t now) {
  task.easy = takeHandle(d);
  task.transfer = std::make_unique<HttpTransfer>();
  task.sent = false;
  task.addedAt = now;
  std::string err = prepareTransfer(task.easy, hopRequest(task), *task.transfer);
  task.transfer->sendGate = [&d, &task](int) { return mayGoOnWire(d, task); };
  if (err.empty()) {
    curl_easy_setopt(task.easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(task.easy, CURLOPT_PRIVATE, &task);
    if (curl_multi_add_handle(d.multi, task.easy) == CURLM_OK) {
      d.awaitingSend++;
      return;
    }
    err = "http client unavailable";
  }
  if (task.easy != nullptr) d.idleHandles.push_back(task.easy);
  task.easy = nullptr;
  task.transfer.reset();
  HttpResponse failed;
  failed.err = err;
  handleAnswer(d, task, std::move(failed), now);
}

// Starts one request if the pacer and the window allow it now, admitting
// the next series when no admitted one is ready; true when one started.
bool startOne(Download& d, int64_t now) {
  if (d.awaitingSend > 0 || !pacerMayStart(d.pacer, now)) return false;
  const size_t arriving = arrivingBytes(d);
  SeriesTask* task = nextToSend(d, now);
  if (task == nullptr) {
    admitTakenOver(d);
    if (!windowMayAdmit(d.window, arriving)) return false;
    task = admitSeries(d, now);
  }
  if (!windowMayStart(d.window, task->index, arriving)) return false;
  startTransfer(d, *task, now);
  return true;
}

void finishSeries(Download& d, SeriesTask& task, CandlesResult result) {
  archiveSeries(*d.run, task.index, result);
  std::string().swap(result.body);  // archived: nothing needs it any more
  d.recentBytes[d.finishedCount++ % d.recentBytes.size()] = seriesBytes(result);
  windowFinish(d.window, task.index, std::move(result));
  d.tasks.erase(std::find_if(d.tasks.begin(), d.tasks.end(),
                             [&task](const auto& t) { return t.get() == &task; }));
}

// A failed attempt: the pause, then the next attempt or, after the last,
// the series' error.
void failAttempt(Download& d, SeriesTask& task, std::string err, int64_t now) {
  int64_t pauseEnd = now + task.attempt * kCandleRules.pauseStepMs * kMicrosPerMilli;
  if (task.attempt >= kCandleRules.attempts) {
    task.finishing = true;
    task.result.err = std::move(err);
    task.readyAt = pauseEnd;
    return;
  }
  task.attempt++;
  beginAttempt(d, task, pauseEnd);
}

// The time the transfer that ended at now was served: it counts against
// the attempt's time-out.
long servedMs(const SeriesTask& task, int64_t now) {
  return static_cast<long>((now - task.addedAt) / kMicrosPerMilli);
}

void handleAnswer(Download& d, SeriesTask& task, HttpResponse resp, int64_t now) {
  if (resp.heldBack) {
    // Sent again, as the same hop of the same attempt, when the pacer allows.
    task.budgetMs -= servedMs(task, now);
    task.readyAt = now;
    return;
  }
  if (!resp.redirectTo.empty()) {
    if (task.hops >= kMaxRedirects) return failAttempt(d, task, tooManyRedirectsError(), now);
    task.hops++;
    task.hopURL = std::move(resp.redirectTo);
    task.budgetMs -= servedMs(task, now);
    task.readyAt = now;
    return;
  }
  CandleResp env;
  std::string err = judgeCandleAnswer(resp, &env);
  if (saysRateLimited(resp.status, env.Code)) {
    if (d.run->figures != nullptr) d.run->figures->requests.rateLimited++;
    pacerRateLimited(d.pacer, now, task.sent ? task.firstSentAt : now);
    if (task.rateLimitedAnswers < kFreeRateLimitedAnswers) {
      task.rateLimitedAnswers++;
      return beginAttempt(d, task, now);
    }
  }
  if (!err.empty()) return failAttempt(d, task, std::move(err), now);
  const PageRequest asked = task.paging.next;
  takePage(task.paging, env, resp.body);
  if (task.assist.store != nullptr) {
    afterExchangePage(task.assist, task.paging, asked, env);
    if (task.paging.done) keepInStore(task.assist, task.paging);
  }
  if (!task.paging.done) {
    // The next page at once, with attempts of its own.
    task.url = pageURL(symbolOf(d, task.index), barCodeFor(intervalOf(task.index)),
                       task.paging.next);
    task.attempt = 1;
    task.rateLimitedAnswers = 0;
    return beginAttempt(d, task, now);
  }
  countStoredCandles(d.run->figures, task.assist);
  finishSeries(d, task, pagedSeries(task.paging));
}

// Takes a transfer libcurl has finished out of the multi handle and judges
// its answer.
void completeTransfer(Download& d, CURL* easy, CURLcode rc, int64_t now) {
  SeriesTask* task = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&task));
  curl_multi_remove_handle(d.multi, easy);
  HttpResponse resp = finishTransfer(*task->transfer, rc);
  if (d.run->figures != nullptr) d.run->figures->requests.sent += resp.requestsSent;
  if (!task->sent) {
    d.awaitingSend--;
  } else {
    pacerFinished(d.pacer, now, task->firstSentAt);
  }
  d.idleHandles.push_back(easy);
  task->easy = nullptr;
  task->transfer.reset();
  handleAnswer(d, *task, std::move(resp), now);
}

void readCompletions(Download& d, int64_t now) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(d.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) completeTransfer(d, msg->easy_handle, msg->data.result, now);
  }
}

// Series that failed for good and have waited out their last pause.
void finishPaused(Download& d, int64_t now) {
  for (size_t i = 0; i < d.tasks.size();) {
    SeriesTask& task = *d.tasks[i];
    if (task.finishing && task.readyAt <= now) {
      finishSeries(d, task, std::move(task.result));
    } else {
      i++;
    }
  }
}

// Shows the series after index as the next to be written.
void showNext(Download& d, int64_t next) {
  if (next >= d.window.total) return;
  showProgress(d.run->progress, d.run->seriesDone, symbolOf(d, next), intervalOf(next),
               d.run->sum.Failed);
}

// Runs on the writer's thread.
void commitOnWriter(Download& d, int64_t index, CandlesResult& got) {
  commitSeries(*d.run, symbolOf(d, index), intervalOf(index), got);
  showNext(d, index + 1);
}

// Hands every series that is ready to the writer, and takes note of those
// it has written.
void handOnReady(Download& d) {
  windowRelease(d.window, writerCommitted(d.writer));
  windowHandOnReady(d.window, [&d](int64_t index, CandlesResult& got) {
    writerHandOn(d.writer, index, std::move(got));
  });
}

// How long the loop may sleep, in microseconds: until the next pause ends
// or the pacer allows the next start; libcurl's own timers and sockets wake
// it earlier.
int64_t sleepMicros(Download& d, int64_t now) {
  int64_t wake = now + kLongestPollMs * kMicrosPerMilli;
  bool anyReady = false;
  for (const auto& task : d.tasks) {
    if (task->easy != nullptr) continue;
    if (task->readyAt > now) {
      wake = std::min(wake, task->readyAt);
    } else if (!task->finishing) {
      anyReady = true;
    }
  }
  // Room in the window is announced by the writer, which wakes the poll.
  if (!anyReady) anyReady = windowMayAdmit(d.window, arrivingBytes(d));
  if (anyReady && d.awaitingSend == 0) {
    const int64_t room = pacerRoomAt(d.pacer, now);
    if (room != INT64_MAX) wake = std::min(wake, std::max(room, pacerNextStart(d.pacer, now)));
  }
  return std::max<int64_t>(wake - now, 0);
}

// Sleeps until the next start or pause is due. The poll counts whole
// milliseconds, so it is asked to wake at the last millisecond boundary
// before that time and the rest is slept exactly: waking up to a
// millisecond late before each start would push the schedule back, since
// every start sets the earliest time of the one a window later.
void sleepUntilDue(Download& d) {
  const int64_t micros = sleepMicros(d, nowMicros());
  if (micros >= kMicrosPerMilli) {
    curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(micros / kMicrosPerMilli), nullptr);
  } else if (micros > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  } else {
    curl_multi_poll(d.multi, nullptr, 0, 0, nullptr);
  }
}

CURLM* newMulti() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxInFlight));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxInFlight));
  return multi;
}

void runLoop(Download& d) {
  while (!windowComplete(d.window)) {
    int64_t now = nowMicros();
    finishPaused(d, now);
    admitTakenOver(d);
    handOnReady(d);
    bool started = startOne(d, now);
    int running = 0;
    curl_multi_perform(d.multi, &running);
    readCompletions(d, nowMicros());
    handOnReady(d);
    if (started || windowComplete(d.window)) continue;
    sleepUntilDue(d);
  }
}

}  // namespace

void downloadConcurrently(SweepRun& run, double rate, long timeoutMs) {
  Download d;
  d.run = &run;
  d.timeoutMs = timeoutMs;
  d.pacer = newPacer(rate, nowMicros());
  const auto series = static_cast<int64_t>(run.cfg->symbols.size() * intervals.size());
  d.window = newSeriesWindow(series, kSeriesHeld, kSeriesHeldBytes);
  d.keepBodies = run.cfg->archive != nullptr;
  d.multi = newMulti();
  showNext(d, 0);
  if (d.multi == nullptr) {
    // Without a multi handle every request fails as the transport would.
    for (int64_t i = 0; i < series; i++) {
      CandlesResult failed;
      if (!seriesFromStoppedRun(run, i, &failed)) {
        failed.err = "http client unavailable";
        archiveSeries(run, i, failed);
      }
      commitSeries(run, symbolOf(d, i), intervalOf(i), failed);
    }
    return;
  }
  d.writer.commit = [&d](int64_t index, CandlesResult& got) { commitOnWriter(d, index, got); };
  d.writer.written = [&d] { curl_multi_wakeup(d.multi); };
  // SIGINT and SIGTERM go to the writer: a stopped run ends after the
  // write in progress, so that every output file ends on a whole line.
  sigset_t stopSignals, before;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  startSeriesWriter(d.writer);
  const bool routed =
      d.writer.threaded && pthread_sigmask(SIG_BLOCK, &stopSignals, &before) == 0;
  runLoop(d);
  stopSeriesWriter(d.writer);
  if (routed) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (CURL* easy : d.idleHandles) curl_easy_cleanup(easy);
  curl_multi_cleanup(d.multi);
}

}  // namespace corvane
