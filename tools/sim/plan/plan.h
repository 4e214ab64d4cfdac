// What the sandboxed half settles on, once, before the boot or the matrix: the command line
// as given, the places the front end found, and what the files there hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "plan/baseline.h"
#include "plan/call_file.h"
#include "plan/places.h"
#include "plan/props_file.h"
#include "plan/sku_table.h"

namespace sim {

struct Plan {
    // The command line as the user gave it, its call completed from the device's call.conf.
    Options options;
    std::vector<CallOrigin> call_origins;  // where each argument of the call came from
    Places places;                         // where everything lies, as the front end found it
    PropertyLayers property_layers;        // the property files laid over each other, then --prop
    SkuTable skus;                         // matrix
    std::vector<AllowedSku> allow;         // matrix: --allow, then each --allow-file's lines
    std::optional<Baseline> baseline;      // matrix: --baseline's stored run
    long long port_after_us = 0;  // when the port appears; 0: from the start; below 0: never
    // What is worth knowing but does not stop a run ("warning: ..." and "note: ..."): the
    // front end's on the files it found, then the plan's own.
    std::vector<std::string> notices;
};

// Reads the property files into layers and, for a matrix, the SKU table and the allow files;
// checks the allowed SKUs against the table. Throws DeviceError, and UsageError for an --allow
// the table lacks.
Plan make_plan(Options options, Places places);

}  // namespace sim
