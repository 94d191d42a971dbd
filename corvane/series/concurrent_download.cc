// The concurrent candle download's event loop (see concurrent_download.h).
//
// One pass of the loop admits series into the window, starts at most one
// request when the pacer and the series' own pauses allow it, lets libcurl
// work, notes which requests went on the wire, judges the finished ones and,
// when it started nothing, commits the next series if it is ready; it sleeps
// in curl_multi_poll only when it could neither start nor commit. A request counts as started when libcurl puts it on the
// wire, and no new one is started while another still waits for its
// connection, so the pacer's window holds for the times the exchange sees.

#include "concurrent_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_run.h"
#include "exchange.h"
#include "http_transport.h"
#include "pacer.h"
#include "series_window.h"

namespace corvane {

namespace {

constexpr int64_t kMicrosPerMilli = 1000;
constexpr long kLongestPollMs = 1000;

// One series being downloaded.
struct SeriesTask {
  int64_t index = 0;
  std::string url;      // the series' request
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
  int sendsSeen = 0;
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

void admitSeries(Download& d, int64_t now) {
  while (windowMayAdmit(d.window)) {
    const int64_t index = windowAdmit(d.window);
    CandlesResult archived;
    if (seriesFromStoppedRun(*d.run, index, &archived)) {
      windowFinish(d.window, index, std::move(archived));
      continue;
    }
    auto task = std::make_unique<SeriesTask>();
    task->index = index;
    task->url = candleURL(symbolOf(d, task->index), barCodeFor(intervalOf(task->index)),
                          kCandleRequestSize);
    beginAttempt(d, *task, now);
    d.tasks.push_back(std::move(task));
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

// Hands the task's next request to libcurl.
void startTransfer(Download& d, SeriesTask& task, int64_t now) {
  task.easy = takeHandle(d);
  task.transfer = std::make_unique<HttpTransfer>();
  task.sendsSeen = 0;
  task.addedAt = now;
  std::string err = prepareTransfer(task.easy, hopRequest(task), *task.transfer);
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

// Starts one request if the pacer allows it now; true when one started.
bool startOne(Download& d, int64_t now) {
  if (d.awaitingSend > 0 || !pacerMayStart(d.pacer, now)) return false;
  SeriesTask* task = nextToSend(d, now);
  if (task == nullptr) return false;
  startTransfer(d, *task, now);
  return true;
}

// Records the requests libcurl has put on the wire since the last look: the
// first of a transfer starts it, any later one (a resend on a fresh
// connection) only counts against the window.
void noteSends(Download& d, int64_t now) {
  for (auto& task : d.tasks) {
    if (task->transfer == nullptr) continue;
    while (task->sendsSeen < task->transfer->requestsSent) {
      if (task->sendsSeen == 0) {
        pacerStarted(d.pacer, now);
        task->firstSentAt = now;
        d.awaitingSend--;
      } else {
        pacerExtraStart(d.pacer, now);
      }
      task->sendsSeen++;
    }
  }
}

void finishSeries(Download& d, SeriesTask& task, CandlesResult result) {
  archiveSeries(*d.run, task.index, result);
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

bool saysRateLimited(const HttpResponse& resp, const CandleResp& env) {
  return resp.status == 429 || env.Code == "50011";
}

void handleAnswer(Download& d, SeriesTask& task, HttpResponse resp, int64_t now) {
  if (!resp.redirectTo.empty()) {
    if (task.hops >= kMaxRedirects) return failAttempt(d, task, tooManyRedirectsError(), now);
    task.hops++;
    task.hopURL = std::move(resp.redirectTo);
    task.budgetMs -= static_cast<long>((now - task.addedAt) / kMicrosPerMilli);
    task.readyAt = now;
    return;
  }
  CandleResp env;
  std::string err = judgeCandleAnswer(resp, &env);
  if (saysRateLimited(resp, env)) {
    pacerRateLimited(d.pacer, now, task.sendsSeen > 0 ? task.firstSentAt : now);
    if (task.rateLimitedAnswers < kFreeRateLimitedAnswers) {
      task.rateLimitedAnswers++;
      return beginAttempt(d, task, now);
    }
  }
  if (!err.empty()) return failAttempt(d, task, std::move(err), now);
  CandlesResult result = candlesFromAnswer(env);
  result.body = std::move(resp.body);
  finishSeries(d, task, std::move(result));
}

// Takes a transfer libcurl has finished out of the multi handle and judges
// its answer.
void completeTransfer(Download& d, CURL* easy, CURLcode rc, int64_t now) {
  SeriesTask* task = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&task));
  curl_multi_remove_handle(d.multi, easy);
  HttpResponse resp = finishTransfer(*task->transfer, rc);
  if (task->sendsSeen == 0) {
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

void showNext(Download& d) {
  if (windowComplete(d.window)) return;
  int64_t next = d.window.nextToHandOn;
  showProgress(d.run->progress, d.run->seriesDone, symbolOf(d, next), intervalOf(next),
               d.run->sum.Failed);
}

// Commits the next series if it is ready; true when it did.
bool commitOne(Download& d) {
  int64_t committed = windowHandOnReady(
      d.window,
      [&d](int64_t index, CandlesResult& got) {
        commitSeries(*d.run, symbolOf(d, index), intervalOf(index), got);
      },
      1);
  if (committed > 0) showNext(d);
  return committed > 0;
}

// How long the loop may sleep: until the next pause ends or the pacer
// allows the next start; libcurl's own timers and sockets wake it earlier.
long pollTimeoutMs(Download& d, int64_t now) {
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
  bool mayAddOne = d.awaitingSend == 0 && d.pacer.inFlight < pacerInFlightCap(d.pacer, now);
  if (anyReady && mayAddOne) wake = std::min(wake, pacerNextStart(d.pacer, now));
  return static_cast<long>((std::max<int64_t>(wake - now, 0) + kMicrosPerMilli - 1) /
                           kMicrosPerMilli);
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
  showNext(d);
  while (!windowComplete(d.window)) {
    int64_t now = nowMicros();
    admitSeries(d, now);
    finishPaused(d, now);
    bool started = startOne(d, now);
    int running = 0;
    curl_multi_perform(d.multi, &running);
    now = nowMicros();
    noteSends(d, now);
    readCompletions(d, now);
    // Requests go out before any backtest runs, and between two series'
    // backtests the loop looks again for one that may go out.
    if (started || commitOne(d) || windowComplete(d.window)) continue;
    curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(pollTimeoutMs(d, nowMicros())),
                    nullptr);
  }
}

}  // namespace

void downloadConcurrently(SweepRun& run, double rate, long timeoutMs) {
  Download d;
  d.run = &run;
  d.timeoutMs = timeoutMs;
  d.pacer = newPacer(rate, nowMicros());
  const auto series = static_cast<int64_t>(run.cfg->symbols.size() * intervals.size());
  d.window = newSeriesWindow(series, kSeriesHeld);
  d.multi = newMulti();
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
  runLoop(d);
  for (CURL* easy : d.idleHandles) curl_easy_cleanup(easy);
  curl_multi_cleanup(d.multi);
}

}  // namespace corvane
