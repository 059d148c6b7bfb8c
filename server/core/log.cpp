/*
 * Keeps one process-wide spdlog logger whose dist sink fans each line out to stderr, to observer
 * callbacks and to any log-file descriptors added later. logLine writes through it, while
 * addLogFile, removeLogFile and addLogObserver change the sinks it reaches as logging goes on.
 */
#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace selvane {
namespace {

// Appends formatted lines to an already opened descriptor (the log file is
// opened by the caller with O_APPEND, owner-only).
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* p = buf.data();
        size_t left = buf.size();
        // Loops because write may accept part of the buffer; EINTR retries, any other error drops
        // the rest of the line.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // Nothing to flush: each line goes straight to the descriptor with write.
    void flush_() override {}

private:
    int fd_;
};

class ObserverSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    uint64_t add(std::function<void(const std::string&)> fn) {
        std::lock_guard lk(mu_);
        observers_.emplace(next_, std::move(fn));
        return next_++;
    }
    void remove(uint64_t id) {
        std::lock_guard lk(mu_);
        observers_.erase(id);
    }

protected:
    // Observers get the bare message without the timestamp; they run with mu_ held, so a callback
    // must not add or remove observers.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        std::lock_guard lk(mu_);
        for (auto& [id, fn] : observers_) fn(text);
    }
    void flush_() override {}

private:
    std::mutex mu_;
    uint64_t next_ = 1;
    std::map<uint64_t, std::function<void(const std::string&)>> observers_;
};

struct Logger {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<ObserverSink> observers = std::make_shared<ObserverSink>();
    std::shared_ptr<spdlog::logger> log;
    Logger() {
        dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        dist->add_sink(observers);
        log = std::make_shared<spdlog::logger>("selvane", dist);
        log->set_pattern("%Y/%m/%d %H:%M:%S %v");
        log->set_level(spdlog::level::info);
        log->flush_on(spdlog::level::info);
    }
};

Logger& logger() {
    static Logger* l = new Logger();  // outlives every thread that may log at exit
    return *l;
}

}  // namespace

void logLine(std::string_view message) {
    // One trailing line feed is dropped, since the formatter ends each line itself.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    logger().log->info("{}", message);
}

void addLogFile(int fd) {
    auto sink = std::make_shared<FdSink>(fd);
    // A sink added after the logger's pattern was set keeps spdlog's default format, so the
    // pattern is set on it here.
    sink->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger().dist->add_sink(sink);
}

void removeLogFile(int fd) {
    auto& dist = *logger().dist;
    std::vector<spdlog::sink_ptr> keep;
    for (auto& s : dist.sinks()) {
        auto* f = dynamic_cast<FdSink*>(s.get());
        // Every file sink on fd is removed; the descriptor itself is not closed here.
        if (!f || f->fd() != fd) keep.push_back(s);
    }
    dist.set_sinks(std::move(keep));
}

std::function<void()> addLogObserver(std::function<void(const std::string&)> fn) {
    uint64_t id = logger().observers->add(std::move(fn));
    // The remover erases by id, so calling it twice does nothing more.
    return [id] { logger().observers->remove(id); };
}

}  // namespace selvane
