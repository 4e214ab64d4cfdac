/*
 * Turns the library's sahara_map_arr and ab_partitions tables, and its catalogue constants, into
 * the names and paths the simulator works with. Partition names are picked out of the records'
 * ks_args, with the A/B ones expanded to one per slot. That list is both the vocabulary
 * --no-partition names are checked against and the order in which accepted ones come back. No
 * state is kept between calls.
 */
#include "phone/image_map.h"

#include <catalogue.h>
#include <quarnel.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/errors.h"
#include "base/suggest.h"
#include "base/text.h"

namespace sim {

// Records may repeat a partition, so add keeps only the first sighting, which fixes the map order.
// An A/B name "x" is listed as "x_a" then "x_b" and not as "x" itself, which is why
// absent_partitions looks bare names up in ab as well.
std::vector<std::string> partition_names() {
    const std::vector<std::string> ab = ab_partition_names();
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        for (const std::string& n : names) {
            if (n == name) return;
        }
        names.push_back(name);
    };
    for (const sahara_map_entry& record : sahara_map_arr) {
        for (const char* arg : record.ks_args) {
            if (arg == nullptr) break;
            const std::string_view value = arg;
            // The prefix can follow other text, such as the "ID:" of an "-s" value, so it is
            // searched for anywhere; all that comes after it is the name.
            const std::size_t at = value.find(kByName);
            if (at == std::string_view::npos) continue;
            const std::string name(value.substr(at + std::strlen(kByName)));
            if (std::find(ab.begin(), ab.end(), name) != ab.end()) {
                add(name + "_a");
                add(name + "_b");
            } else {
                add(name);
            }
        }
    }
    return names;
}

std::vector<std::string> ab_partition_names() {
    std::vector<std::string> names;
    for (const char* name : ab_partitions) {
        if (name == nullptr) break;
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> absent_partitions(const std::vector<std::string>& names) {
    const std::vector<std::string> known = partition_names();
    const std::vector<std::string> ab = ab_partition_names();
    std::vector<std::string> chosen;
    for (const std::string& name : names) {
        const bool slots = std::find(ab.begin(), ab.end(), name) != ab.end();
        if (!slots && std::find(known.begin(), known.end(), name) == known.end()) {
            std::vector<std::string_view> candidates(known.begin(), known.end());
            candidates.insert(candidates.end(), ab.begin(), ab.end());
            const std::string nearest = nearest_word(name, candidates);
            throw UsageError("--no-partition: the image map names no partition '" + name + "'" +
                             (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
                             " (it names " + join(known, ", ") + "; " + join(ab, ", ") +
                             " stands for both slots)");
        }
        for (const std::string& k : known) {
            if (k == name || (slots && (k == name + "_a" || k == name + "_b"))) {
                chosen.push_back(k);
            }
        }
    }
    // Walking known again restores map order and drops repeats: "x_b" followed by the A/B name "x"
    // gives "x_a", "x_b", once each.
    std::vector<std::string> ordered;
    for (const std::string& k : known) {
        if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) ordered.push_back(k);
    }
    return ordered;
}

std::string record_image_dir(const std::string& name) {
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (name == r.mdm_name) return r.image_dir;
    }
    return "";
}

std::vector<std::string> record_names() {
    std::vector<std::string> names;
    for (const sahara_map_entry& r : sahara_map_arr) {
        names.emplace_back(r.mdm_name, strnlen(r.mdm_name, sizeof(r.mdm_name)));
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> record_images(const std::string& name) {
    std::vector<std::pair<std::string, std::string>> images;
    for (const sahara_map_entry& r : sahara_map_arr) {
        if (name != r.mdm_name) continue;
        // Stopping at i + 1 keeps the look at the value after "-s" inside the array. Taking that
        // value with ++i steps over it, so it is not read as an option in turn.
        for (std::size_t i = 0; i + 1 < std::size(r.ks_args) && r.ks_args[i] != nullptr; ++i) {
            if (std::string_view(r.ks_args[i]) != "-s" || r.ks_args[i + 1] == nullptr) continue;
            const std::string_view value = r.ks_args[++i];
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string path(value.substr(colon + 1));
            if (starts_with(path, kByName)) continue;
            images.emplace_back(std::string(value.substr(0, colon)), path);
        }
    }
    return images;
}

std::string port_path(const std::optional<std::string>& mhi_instance) {
    namespace contract = quarnel::contract;
    if (!mhi_instance) return contract::kDefaultPort;
    const std::string path = contract::kPortPrefix + *mhi_instance + contract::kPortSuffix;
    // A kPortPathSize of N leaves at most N - 2 characters; a shorter path comes back whole.
    return path.substr(0, contract::kPortPathSize - 2);
}

}  // namespace sim
