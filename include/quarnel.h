/*
 * libquarnel: boots the external PCIe modem (MDM9x55, SDX50M, SDX55M) over MHI/Sahara.
 *
 * Every function runs synchronously on the caller's thread. mdm_img_transfer,
 * kiv_replace_fuse and kiv_open_and_copy_fsg_to_partition share library-global state and
 * must not overlap; wait_for_com_port and kiv_hw_rev_str touch no shared data.
 */
#ifndef QUARNEL_H
#define QUARNEL_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUARNEL_API __attribute__((visibility("default")))
#else
#define QUARNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One record of the Sahara image map. */
typedef struct sahara_map_entry {
    char mdm_name[32];       /* claims every caller modem name that begins with it */
    char image_dir[4096];    /* must exist for the record to be used ("DEFAULT" excepted) */
    const char *ks_args[40]; /* "-s" / "id:path" pairs for the transfer tool, NULL-ended */
} sahara_map_entry;

/* The image map: five records, the last one "DEFAULT". The slot suffix rewrite of
 * mdm_img_transfer replaces value pointers of the record it chooses. */
extern QUARNEL_API sahara_map_entry sahara_map_arr[5];

/* Partition names that exist once per A/B slot, NULL-ended. */
extern QUARNEL_API const char *ab_partitions[2];

/* Boots the modem named mdm_name over link_type (only "PCIe..." is accepted): chooses the
 * image map record, appends the boot slot suffix to its A/B partition value, provisions the
 * EFS partition, waits for the MHI Sahara port (mhi_instance may be NULL) and runs
 * /vendor/bin/ks with "-w" w_option, "-g" g_option when not NULL, and the mode option picked
 * by transfer_mode (1 "-m", 2 "-i", 3 "-t 0").
 * Returns 0 when the tool exited 0, 2 when it exited 11, and 1 on every other outcome,
 * a NULL mdm_name, link_type or w_option included. */
QUARNEL_API int mdm_img_transfer(const char *mdm_name, const char *link_type,
                                 const char *mhi_instance, const char *w_option,
                                 const char *g_option, int transfer_mode);

/* Polls for path to exist for about 100 s (250 x 20 ms, then 950 x 100 ms).
 * Returns 1 when it exists, 0 when it never appeared. */
QUARNEL_API int wait_for_com_port(const char *path);

/* With "ro.boot.secure_hardware" set to "1", returns arg with its first "sec.elf" replaced
 * by "kiv.sec", held in a library buffer that the next call overwrites; otherwise returns
 * arg itself. Never NULL, never to be freed. */
QUARNEL_API const char *kiv_replace_fuse(const char *arg);

/* Revision name ("dvt1a" ... "pvt", or "") for the board revision in "ro.vendor.hw.hwrev"
 * under the rules of device device_id (0 to 3). A constant text, never NULL. */
QUARNEL_API const char *kiv_hw_rev_str(uint32_t device_id);

/* Provisions the modem's EFS partition: picks the FSG archive under /vendor/fsg that best fits
 * the device's properties (down to 0.img.gz) and writes it, decompressed, from offset 0 of
 * /dev/block/bootdevice/by-name/mdm1m9kefs3_a, or _b when "ro.boot.slot_suffix" begins with
 * "_b", in synchronous 16 KiB writes; bytes past its end keep their content. A damaged archive,
 * or one larger than the partition, is refused before anything is written.
 * Returns 0 when the whole archive was written, 1 on every failure (each one logged). */
QUARNEL_API int kiv_open_and_copy_fsg_to_partition(void);

#ifdef __cplusplus
}
#endif

/* The device's ABI is LP64; these sizes are what a caller built against this header relies on.
 * A record added to the image map (src/image_map/sahara_map.cpp) changes sahara_map_arr's size
 * above and here, and the ABI checks of tests/abi with them, in one commit. */
#if defined(__LP64__)
#define QUARNEL_ABI_EDIT(what)                                                                    \
    what " changed: a change that is meant updates, in one commit, include/quarnel.h (the array " \
         "bound, its comment and these sizes), the record list of sahara_map_arr in "             \
         "src/image_map/sahara_map.cpp, tests/image_map_test.cpp, "                               \
         "tests/abi/header_prototypes.c and the ABI baseline "                                    \
         "(cmake --build build/arm64 --target abi-baseline)"
#if defined(__cplusplus)
static_assert(sizeof(sahara_map_entry) == 4448, QUARNEL_ABI_EDIT("sahara_map_entry layout"));
static_assert(sizeof(sahara_map_arr) == 22240, QUARNEL_ABI_EDIT("sahara_map_arr size"));
static_assert(sizeof(ab_partitions) == 16, QUARNEL_ABI_EDIT("ab_partitions size"));
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(sahara_map_entry) == 4448, QUARNEL_ABI_EDIT("sahara_map_entry layout"));
_Static_assert(sizeof(sahara_map_arr) == 22240, QUARNEL_ABI_EDIT("sahara_map_arr size"));
_Static_assert(sizeof(ab_partitions) == 16, QUARNEL_ABI_EDIT("ab_partitions size"));
#endif
#undef QUARNEL_ABI_EDIT
#endif

#endif /* QUARNEL_H */
