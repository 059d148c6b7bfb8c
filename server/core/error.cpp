/*
 * Errors form a chain through shared causes; is, sqliteCode and sysErrno walk it from the
 * outermost error inward and return the first match. Kinds are compared by address, so only these
 * global ErrorKind objects identify a kind, whatever their text.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace selvane {

const ErrorKind kErrCanceled{"context canceled"};
const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};
const ErrorKind kErrAddressInUse{"selvane address already in use"};
const ErrorKind kErrNotExist{"file does not exist"};

bool Error::is(const ErrorKind& kind) const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->kind_ == &kind) return true;
    }
    return false;
}

int Error::sqliteCode() const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->sqliteCode_ != 0) return e->sqliteCode_;
    }
    return 0;
}

int Error::sysErrno() const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->errno_ != 0) return e->errno_;
    }
    return 0;
}

Error Error::withCause(std::string message, Error cause) {
    Error e(std::move(message));
    // The cause is held shared and const, so copies of an error share one chain.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    // Example: wrap("remove f", e) has the message "remove f: " followed by e's message, while e
    // stays the cause so is(kErrNotExist) still finds it.
    text += cause.message();
    return Error::withCause(std::move(text), std::move(cause));
}

Error sysError(std::string_view context, int err) {
    // Wrapped causes stay lower-case English, like every other context text.
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    // Only ENOENT gets a kind, kErrNotExist; the errno is kept for sysErrno either way.
    Error base(std::move(text), err == ENOENT ? &kErrNotExist : nullptr);
    base.setErrno(err);
    if (context.empty()) return base;
    return wrap(context, std::move(base));
}

Error errCanceled() { return Error(kErrCanceled.name, &kErrCanceled); }
Error errDeadlineExceeded() { return Error(kErrDeadlineExceeded.name, &kErrDeadlineExceeded); }
Error errAddressInUse() { return Error(kErrAddressInUse.name, &kErrAddressInUse); }

}  // namespace selvane
