// Chooses the FSG archive: the most specific name the profile allows first, then a fixed
// ladder of less specific names down to the default archive. The names are the catalogue's
// (kArchiveNames), one QUARNEL_FSG_<ID> per branch below.
#include <cstdarg>
#include <cstdio>

#include "fsg.h"
#include "platform.h"

namespace quarnel {
namespace {

// Formats into the path text. The longest name the profile can make (four 91-character
// fields) stays far below its size, so nothing is ever cut.
__attribute__((format(printf, 2, 3))) void format_path(FsgPath& path, const char* format, ...) {
    va_list fields;
    va_start(fields, format);
    (void)std::vsnprintf(path, sizeof(path), format, fields);
    va_end(fields);
}
static_assert(kFsgPathSize >
              sizeof(contract::kFsgDir) + kPropertyValueMax * 4 + sizeof("/____.img.gz"));

void format_first_choice(const fsg_profile& p, FsgPath& path) {
    const char* const base = contract::kFsgDir;
    if (p.b_radio == 0 || (p.b_factory == 1 && p.b_device == 0)) {
        format_path(path, QUARNEL_FSG_FIRST_DEFAULT, base);
    } else if (p.b_device == 0) {
        format_path(path, QUARNEL_FSG_FIRST_RADIO, base, p.radio);
    } else if (p.b_factory == 1) {
        // Factory builds ignore the carrier.
        if (p.b_multisim == 1) {
            format_path(path, QUARNEL_FSG_FIRST_FACTORY_MULTISIM, base, p.device, p.multisim,
                        p.radio);
        } else {
            format_path(path, QUARNEL_FSG_FIRST_FACTORY, base, p.device, p.radio);
        }
    } else if (p.b_carrier == 1 && p.b_multisim == 1) {
        format_path(path, QUARNEL_FSG_FIRST_CARRIER_MULTISIM, base, p.device, p.carrier, p.multisim,
                    p.radio);
    } else if (p.b_carrier == 1) {
        format_path(path, QUARNEL_FSG_FIRST_CARRIER, base, p.device, p.carrier, p.radio);
    } else if (p.b_multisim == 1) {
        format_path(path, QUARNEL_FSG_FIRST_MULTISIM, base, p.device, p.multisim, p.radio);
    } else {
        format_path(path, QUARNEL_FSG_FIRST_DEVICE, base, p.device, p.radio);
    }
}

GzArchive open_archive(const FsgPath& path) {
    return GzArchive(gzopen(path, "r"));
}

}  // namespace

GzArchive open_gzfsg(FsgPath& path) {
    fsg_profile p = {};
    read_fsg_profile(p);
    const char* const base = contract::kFsgDir;

    format_first_choice(p, path);
    QLOG(ARCHIVE_FIRST, path);
    GzArchive archive = open_archive(path);

    // The rungs follow in this order whatever the first choice was, and take their fields
    // whatever the flags say: an empty field gives names such as _{radio}.img.gz, and a rung
    // may try a path already tried.
    if (!archive) {
        QLOG(ARCHIVE_TRY_PRODUCT, path);
        if (p.b_multisim == 0) {
            format_path(path, QUARNEL_FSG_PRODUCT_RADIO, base, p.device, p.radio);
        } else if (p.b_factory == 0) {
            format_path(path, QUARNEL_FSG_PRODUCT_RADIO_MULTISIM, base, p.device, p.multisim,
                        p.radio);
        } else {
            format_path(path, QUARNEL_FSG_PRODUCT_RADIO_FACTORY, base, p.device, p.radio);
            QLOG(ARCHIVE_FACTORY, path);
        }
        archive = open_archive(path);
    }
    if (!archive) {
        QLOG(ARCHIVE_TRY_RADIO, path);
        format_path(path, QUARNEL_FSG_RADIO, base, p.radio);
        archive = open_archive(path);
    }
    if (!archive) {
        QLOG(ARCHIVE_TRY_DEFAULT, path);
        format_path(path, QUARNEL_FSG_DEFAULT, base);
        archive = open_archive(path);
    }
    if (!archive) {
        QLOG(ARCHIVE_NONE, path);
        return archive;
    }
    QLOG(ARCHIVE_OPENED, path);
    return archive;
}

}  // namespace quarnel
