// The running persons' centres for the nearest-person search; see running_centres.hpp.
#include "persons/running_centres.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace selvane::persons {

namespace {

// Two lanes of doubles: each lane's products and sums are the plain double
// operations, so a lane gives the bits a scalar loop gives.
typedef double Pair __attribute__((vector_size(16)));

double distanceOf(double dot, double na, double nb) {
    if (na == 0 || nb == 0) return 1;
    return 1 - std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0, 1.0);
}

size_t blocksFor(size_t slots) { return (slots + RunningCentres::kLanes - 1) / RunningCentres::kLanes; }

}  // namespace

void RunningCentres::clear() {
    filled_ = false;
    dim_ = 0;
    slots_.clear();
    lanes_.clear();
    slotOf_.clear();
}

void RunningCentres::fill(const PersonCheckpointState& state) {
    clear();
    for (const auto& [k, p] : state.persons) {
        if (dim_ == 0 && !p.embeddingCenter.empty()) dim_ = p.embeddingCenter.size();
    }
    slots_.reserve(state.persons.size());
    slotOf_.reserve(state.persons.size());
    lanes_.reserve(blocksFor(state.persons.size()) * dim_ * kLanes);
    for (const auto& [k, p] : state.persons)
        if (!isBlank(k)) put(k, p.embeddingCenter);
    filled_ = true;
}

void RunningCentres::follow(const PersonCheckpointState& state, const std::set<std::string>& keys) {
    if (!filled_) {
        fill(state);
        return;
    }
    for (const auto& k : keys) {
        auto it = state.persons.find(k);
        if (it == state.persons.end() || isBlank(k)) drop(k);
        else put(k, it->second.embeddingCenter);
    }
}

void RunningCentres::put(const std::string& key, const std::vector<double>& centre) {
    if (dim_ == 0 && !centre.empty()) {
        // Every slot so far has an empty centre: nothing laid out to keep.
        dim_ = centre.size();
        lanes_.assign(blocksFor(slots_.size()) * dim_ * kLanes, 0);
    }
    size_t s;
    if (auto it = slotOf_.find(key); it != slotOf_.end()) {
        s = it->second;
    } else {
        s = slots_.size();
        slots_.push_back({key, 0, 0});
        slotOf_.emplace(key, s);
        lanes_.resize(blocksFor(slots_.size()) * dim_ * kLanes, 0);
    }
    slots_[s].size = centre.size();
    writeLane(s, centre);
}

void RunningCentres::writeLane(size_t s, const std::vector<double>& centre) {
    double* base = lanes_.data() + (s / kLanes) * dim_ * kLanes + s % kLanes;
    bool blocked = dim_ > 0 && centre.size() == dim_;
    double norm = 0;
    for (size_t i = 0; i < dim_; ++i) {
        double v = blocked ? centre[i] : 0;
        base[i * kLanes] = v;
        norm += v * v;
    }
    slots_[s].norm = blocked ? norm : 0;
}

void RunningCentres::moveLane(size_t from, size_t to) {
    const double* src = lanes_.data() + (from / kLanes) * dim_ * kLanes + from % kLanes;
    double* dst = lanes_.data() + (to / kLanes) * dim_ * kLanes + to % kLanes;
    for (size_t i = 0; i < dim_; ++i) dst[i * kLanes] = src[i * kLanes];
}

void RunningCentres::drop(const std::string& key) {
    auto it = slotOf_.find(key);
    if (it == slotOf_.end()) return;
    size_t s = it->second, last = slots_.size() - 1;
    slotOf_.erase(it);
    if (s != last) {
        moveLane(last, s);
        slots_[s] = std::move(slots_[last]);
        slotOf_[slots_[s].key] = s;
    }
    slots_.pop_back();
    // The vacated lane is zeroed so a partly used block holds only zeros past its slots.
    if (dim_ > 0 && slots_.size() % kLanes != 0) {
        double* gone = lanes_.data() + (last / kLanes) * dim_ * kLanes + last % kLanes;
        for (size_t i = 0; i < dim_; ++i) gone[i * kLanes] = 0;
    }
    lanes_.resize(blocksFor(slots_.size()) * dim_ * kLanes);
}

std::optional<NearestPerson> RunningCentres::nearest(const PersonCheckpointState& state, const std::vector<double>& b,
                                                     double threshold) {
    if (!filled_) fill(state);
    double nb = 0;
    for (double v : b) nb += v * v;

    std::vector<double> dots;
    if (dim_ > 0 && b.size() == dim_ && nb != 0) {
        dots.resize(blocksFor(slots_.size()) * kLanes);
        const double* a = lanes_.data();
        for (size_t blk = 0; blk * kLanes < slots_.size(); ++blk, a += dim_ * kLanes) {
            Pair d0 = {0, 0}, d1 = {0, 0}, d2 = {0, 0}, d3 = {0, 0};
            for (size_t i = 0; i < dim_; ++i) {
                Pair bi = {b[i], b[i]}, x0, x1, x2, x3;
                const double* row = a + i * kLanes;
                std::memcpy(&x0, row, sizeof x0);
                std::memcpy(&x1, row + 2, sizeof x1);
                std::memcpy(&x2, row + 4, sizeof x2);
                std::memcpy(&x3, row + 6, sizeof x3);
                d0 += x0 * bi;
                d1 += x1 * bi;
                d2 += x2 * bi;
                d3 += x3 * bi;
            }
            double* out = dots.data() + blk * kLanes;
            out[0] = d0[0], out[1] = d0[1], out[2] = d1[0], out[3] = d1[1];
            out[4] = d2[0], out[5] = d2[1], out[6] = d3[0], out[7] = d3[1];
        }
    }

    const Slot* best = nullptr;
    double bestDistance = 0;
    for (size_t s = 0; s < slots_.size(); ++s) {
        const Slot& slot = slots_[s];
        double d = 1;
        if (!b.empty() && slot.size == b.size()) {
            if (slot.size == dim_) {
                if (!dots.empty()) d = distanceOf(dots[s], slot.norm, nb);
            } else {
                // A length other than the laid-out one: summed from the state as the lanes are.
                const auto& a = state.persons.at(slot.key).embeddingCenter;
                double dot = 0, na = 0;
                for (size_t i = 0; i < a.size(); ++i) {
                    dot += a[i] * b[i];
                    na += a[i] * a[i];
                }
                d = distanceOf(dot, na, nb);
            }
        }
        if (!(d < threshold)) continue;
        if (!best || d < bestDistance || (d == bestDistance && slot.key < best->key)) {
            best = &slot;
            bestDistance = d;
        }
    }
    if (!best) return std::nullopt;
    return NearestPerson{best->key, bestDistance};
}

}  // namespace selvane::persons
