// A value made on first use, once for the process. A failure is kept and
// given to every caller: a shared library that cannot be loaded is not
// tried again on every request.
#pragma once

#include <mutex>
#include <optional>

#include "core/error.hpp"

namespace selvane {

template <class T>
class LoadedOnce {
public:
    explicit LoadedOnce(Result<T> (*load)()) : load_(load) {}

    Result<const T*> get() {
        std::call_once(once_, [this] {
            auto v = load_();
            if (v) {
                value_ = std::move(*v);
            } else {
                err_ = v.error();
            }
        });
        if (err_) return fail(*err_);
        return &value_;
    }

private:
    Result<T> (*load_)();
    std::once_flag once_;
    T value_{};
    std::optional<Error> err_;
};

}  // namespace selvane
