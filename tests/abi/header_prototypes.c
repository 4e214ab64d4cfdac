/* What a caller built against quarnel.h relies on: every declaration keeps exactly this type and
 * the image map record keeps its layout. Compiled as C11 and as C++17 for the target ABI. */
#include <quarnel.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CHECK_LAYOUT(cond, what) static_assert(cond, what)
#else
#define CHECK_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

/* The sizes themselves are asserted by the header; a reordering would keep them. */
CHECK_LAYOUT(offsetof(sahara_map_entry, mdm_name) == 0, "mdm_name first");
CHECK_LAYOUT(offsetof(sahara_map_entry, image_dir) == 32, "image_dir after 32 name bytes");
CHECK_LAYOUT(offsetof(sahara_map_entry, ks_args) == 4128, "ks_args after 4096 directory bytes");
CHECK_LAYOUT(sizeof(sahara_map_arr) / sizeof(sahara_map_arr[0]) == 5, "five records");
CHECK_LAYOUT(sizeof(ab_partitions) / sizeof(ab_partitions[0]) == 2, "two partition slots");

void quarnel_check_prototypes(void);

void quarnel_check_prototypes(void) {
    int (*transfer)(const char *, const char *, const char *, const char *, const char *, int) =
        mdm_img_transfer;
    int (*wait)(const char *) = wait_for_com_port;
    const char *(*replace_fuse)(const char *) = kiv_replace_fuse;
    const char *(*hw_rev)(uint32_t) = kiv_hw_rev_str;
    int (*copy_fsg)(void) = kiv_open_and_copy_fsg_to_partition;
    sahara_map_entry(*map)[5] = &sahara_map_arr;
    const char *(*partitions)[2] = &ab_partitions;

    (void)transfer;
    (void)wait;
    (void)replace_fuse;
    (void)hw_rev;
    (void)copy_fsg;
    (void)map;
    (void)partitions;
}
