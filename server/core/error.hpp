// Error values: an exact message plus the wrapped cause, so callers can match
// sentinels anywhere down the chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace selvane {

// Identity of a sentinel error. Compared by address.
struct ErrorKind {
    const char* name;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, const ErrorKind* kind) : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const { return message_; }
    const char* what() const { return message_.c_str(); }
    const Error* cause() const { return cause_.get(); }
    const ErrorKind* kind() const { return kind_; }

    // True when this error or any error it wraps has the given kind.
    bool is(const ErrorKind& kind) const;
    // First SQLite extended result code in the chain, 0 when none.
    int sqliteCode() const;
    // First errno value in the chain, 0 when none.
    int sysErrno() const;

    // Typed details carried by an error (the "as" test): the first error in
    // the chain whose detail has type T, else nullptr.
    template <class T>
    const T* as() const {
        for (const Error* e = this; e; e = e->cause()) {
            if (e->detail_) {
                if (const T* p = std::any_cast<T>(e->detail_.get())) return p;
            }
        }
        return nullptr;
    }
    template <class T>
    Error& setDetail(T value) {
        detail_ = std::make_shared<const std::any>(std::move(value));
        return *this;
    }

    Error& setSqliteCode(int code) { sqliteCode_ = code; return *this; }
    Error& setErrno(int e) { errno_ = e; return *this; }

    // "<message>" whose cause is `cause`; the caller already formatted the text.
    static Error withCause(std::string message, Error cause);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    const ErrorKind* kind_ = nullptr;
    std::shared_ptr<const std::any> detail_;
    int sqliteCode_ = 0;
    int errno_ = 0;
};

// "<context>: <cause message>", keeping cause matchable.
Error wrap(std::string_view context, Error cause);
// An error from errno with the strerror text; `context` as in wrap (may be empty).
Error sysError(std::string_view context, int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline Status ok() { return {}; }

// Sentinels shared across modules.
extern const ErrorKind kErrCanceled;          // "context canceled"
extern const ErrorKind kErrDeadlineExceeded;  // "context deadline exceeded"
extern const ErrorKind kErrAddressInUse;      // "selvane address already in use"
extern const ErrorKind kErrNotExist;          // file does not exist (ENOENT)

Error errCanceled();
Error errDeadlineExceeded();
Error errAddressInUse();

}  // namespace selvane
