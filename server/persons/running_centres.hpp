// A running persons job's copy of its persons' centres, laid out for the
// nearest-person search of every cluster. Each centre is kept as a unit
// vector in single precision, eight side by side per dimension in one array
// kept from video to video: that array is read whole per cluster, and at
// thousands of persons the reading is what costs, so it is half the size of
// the centres. Single precision only picks the candidates: a centre whose
// rough distance is more than its error bound above the threshold, or above
// the best candidate's distance, cannot be the nearest. The candidates'
// distances are then summed from the state exactly as personCosineDistance
// sums them, so the choice and distance are that function's to the last bit.
//
// The copy follows the state only through follow(): whoever changes a
// person's centre, adds or removes a person names it there, and a state read
// anew is followed whole (clear(), then the next search fills the copy).
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "persons/face_records.hpp"

namespace selvane::persons {

struct NearestPerson {
    std::string key;
    double distance = 0;
};

class RunningCentres {
public:
    // Forgets every centre; the next search reads them all from the state.
    void clear();
    bool filled() const { return filled_; }
    // Takes these persons' centres from state again (a key no longer there
    // is dropped); fills the whole copy when it is empty.
    void follow(const PersonCheckpointState& state, const std::set<std::string>& keys);
    // The person whose centre is nearest to b strictly below threshold (on a
    // tie the smaller key), as mergePersonVideoResponse chooses it over every
    // person with a non-blank key; fills the copy from state when empty.
    std::optional<NearestPerson> nearest(const PersonCheckpointState& state, const std::vector<double>& b,
                                         double threshold);

    static constexpr size_t kLanes = 8;

private:
    struct Slot {
        std::string key;
        size_t size = 0;     // the centre's length
        double norm = 0;     // sum of squares, in index order
        bool rough = false;  // laid out in the lanes; otherwise always summed exactly
    };
    void fill(const PersonCheckpointState& state);
    void put(const std::string& key, const std::vector<double>& centre);
    void drop(const std::string& key);
    void writeLane(size_t slot, const std::vector<double>& centre);
    double exactDistance(const PersonCheckpointState& state, const Slot& slot, const std::vector<double>& b,
                         double nb) const;
    void moveLane(size_t from, size_t to);

    bool filled_ = false;
    size_t dim_ = 0;               // the length laid out in lanes; others are read from the state
    std::vector<Slot> slots_;      // any order: ties are settled by key
    std::vector<float> lanes_;     // block b, index i, lane l at (b * dim_ + i) * kLanes + l
    std::unordered_map<std::string, size_t> slotOf_;
};

}  // namespace selvane::persons
