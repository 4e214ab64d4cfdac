/* A desktop program built against an installed libquarnel. It lists the built-in image map and
 * asks for the secure image substitution of the SDX55M's sec.elf; on a desktop the answer comes
 * from the host property stand-in, which reads the file named by QUARNEL_PROPERTY_FILE. */
#include <quarnel.h>
#include <stdio.h>

int main(void) {
    const size_t records = sizeof(sahara_map_arr) / sizeof(sahara_map_arr[0]);
    const char *const image = "42:/vendor/firmware_mnt/image/sdx55m/sec.elf";

    printf("sahara_map_arr: %zu records, %zu bytes\n", records, sizeof(sahara_map_arr));
    for (size_t i = 0; i < records; ++i) {
        printf("  %-10s %s\n", sahara_map_arr[i].mdm_name, sahara_map_arr[i].image_dir);
    }
    printf("ab_partitions: %s\n", ab_partitions[0]);
    printf("image argument: %s\n", kiv_replace_fuse(image));
    return 0;
}
