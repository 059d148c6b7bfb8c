// The running persons' centres for the nearest-person search; see running_centres.hpp.
#include "persons/running_centres.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text.hpp"

namespace selvane::persons {

namespace {

typedef float Four __attribute__((vector_size(16)));

constexpr double kUnit = 0x1p-24;  // single precision's unit roundoff

double distanceOf(double dot, double na, double nb) {
    if (na == 0 || nb == 0) return 1;
    return 1 - std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0, 1.0);
}

// A sum of squares whose unit vector single precision can hold with the
// error roughBound allows: finite, and far from double's smallest.
bool roughNorm(double norm) { return std::isfinite(norm) && norm >= 0x1p-900; }

// The largest gap between a rough distance of length-n unit vectors and the
// exact one: each element rounded to single precision (both vectors), the
// products and sums rounded in single precision in whatever order (at most
// n + 8 roundings on any path), products below its normal range, and the
// double steps before (the norms and divisions), which stay far below 1e-12.
double roughBound(size_t n) {
    double k = static_cast<double>(n + 8) * kUnit;
    return 2 * kUnit + kUnit * kUnit + k / (1 - k) * (1 + kUnit) * (1 + kUnit) + static_cast<double>(4 * n) * 0x1p-150 +
           1e-12;
}

// Each block's eight rough dot products with q, four partial sums per lane
// so the adds need not wait on each other (written out: as arrays they stay
// in memory).
void roughDots(const float* a, size_t blocks, size_t dim, const float* q, float* out) {
    constexpr size_t L = RunningCentres::kLanes;
    auto load = [](const float* p) {
        Four v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto spread = [](float x) { return Four{x, x, x, x}; };
    for (size_t blk = 0; blk < blocks; ++blk, a += dim * L, out += L) {
        Four l0 = {}, h0 = {}, l1 = {}, h1 = {}, l2 = {}, h2 = {}, l3 = {}, h3 = {};
        size_t i = 0;
        for (; i + 4 <= dim; i += 4) {
            const float* row = a + i * L;
            Four q0 = spread(q[i]), q1 = spread(q[i + 1]), q2 = spread(q[i + 2]), q3 = spread(q[i + 3]);
            l0 += load(row) * q0;
            h0 += load(row + 4) * q0;
            l1 += load(row + L) * q1;
            h1 += load(row + L + 4) * q1;
            l2 += load(row + 2 * L) * q2;
            h2 += load(row + 2 * L + 4) * q2;
            l3 += load(row + 3 * L) * q3;
            h3 += load(row + 3 * L + 4) * q3;
        }
        for (; i < dim; ++i) {
            Four qi = spread(q[i]);
            l0 += load(a + i * L) * qi;
            h0 += load(a + i * L + 4) * qi;
        }
        Four l = (l0 + l1) + (l2 + l3), h = (h0 + h1) + (h2 + h3);
        std::memcpy(out, &l, sizeof l);
        std::memcpy(out + 4, &h, sizeof h);
    }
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
    float* base = lanes_.data() + (s / kLanes) * dim_ * kLanes + s % kLanes;
    double norm = 0;
    for (double v : centre) norm += v * v;
    Slot& slot = slots_[s];
    slot.norm = norm;
    slot.rough = dim_ > 0 && centre.size() == dim_ && roughNorm(norm);
    double length = std::sqrt(norm);
    for (size_t i = 0; i < dim_; ++i) base[i * kLanes] = slot.rough ? static_cast<float>(centre[i] / length) : 0.0f;
}

void RunningCentres::moveLane(size_t from, size_t to) {
    const float* src = lanes_.data() + (from / kLanes) * dim_ * kLanes + from % kLanes;
    float* dst = lanes_.data() + (to / kLanes) * dim_ * kLanes + to % kLanes;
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
        float* gone = lanes_.data() + (last / kLanes) * dim_ * kLanes + last % kLanes;
        for (size_t i = 0; i < dim_; ++i) gone[i * kLanes] = 0;
    }
    lanes_.resize(blocksFor(slots_.size()) * dim_ * kLanes);
}

double RunningCentres::exactDistance(const PersonCheckpointState& state, const Slot& slot, const std::vector<double>& b,
                                     double nb) const {
    if (b.empty() || slot.size != b.size()) return 1;
    const auto& a = state.persons.at(slot.key).embeddingCenter;
    double dot = 0;
    for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    return distanceOf(dot, slot.norm, nb);
}

std::optional<NearestPerson> RunningCentres::nearest(const PersonCheckpointState& state, const std::vector<double>& b,
                                                     double threshold) {
    if (!filled_) fill(state);
    double nb = 0;
    for (double v : b) nb += v * v;

    // The slots that may be the nearest, by rough distance; those without
    // one (other lengths, norms single precision cannot hold) come first.
    constexpr double kAlways = -std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, size_t>> candidates;
    double margin = 0;
    if (dim_ > 0 && b.size() == dim_ && roughNorm(nb)) {
        std::vector<float> q(dim_);
        double length = std::sqrt(nb);
        for (size_t i = 0; i < dim_; ++i) q[i] = static_cast<float>(b[i] / length);
        std::vector<float> sims(blocksFor(slots_.size()) * kLanes);
        roughDots(lanes_.data(), blocksFor(slots_.size()), dim_, q.data(), sims.data());
        margin = roughBound(dim_);
        for (size_t s = 0; s < slots_.size(); ++s) {
            if (!slots_[s].rough) {
                candidates.emplace_back(kAlways, s);
                continue;
            }
            double rough = 1 - static_cast<double>(sims[s]);
            if (rough < threshold + margin) candidates.emplace_back(rough, s);
        }
    } else {
        for (size_t s = 0; s < slots_.size(); ++s) candidates.emplace_back(kAlways, s);
    }
    std::sort(candidates.begin(), candidates.end());

    const Slot* best = nullptr;
    double bestDistance = 0;
    for (const auto& [rough, s] : candidates) {
        // Sorted: this one and every later one are surely farther than the best.
        if (best && rough - margin > bestDistance) break;
        const Slot& slot = slots_[s];
        double d = exactDistance(state, slot, b, nb);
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
