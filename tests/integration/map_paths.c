/* Prints the paths in libquarnel's image map, as the loaded library holds them, for the policy
 * checks: "dir PATH" for the image directory of each named record (the library queries it; the
 * DEFAULT record's is taken without a query) and "image PATH" for every image and partition of
 * every record, the secure-hardware substitute of an image included (kiv_replace_fuse). */
#include <quarnel.h>
#include <quarnel_host.h>
#include <stdio.h>
#include <string.h>

static void print_image(const char *value) {
    const char *path = strchr(value, ':');
    printf("image %s\n", path != NULL ? path + 1 : value);
}

int main(void) {
    const size_t records = sizeof(sahara_map_arr) / sizeof(sahara_map_arr[0]);
    quarnel_log_set_echo(0);
    if (quarnel_property_set("ro.boot.secure_hardware", "1") != 0) return 1;
    for (size_t r = 0; r < records; ++r) {
        const sahara_map_entry *record = &sahara_map_arr[r];
        if (r + 1 < records) printf("dir %s\n", record->image_dir);
        for (size_t i = 1; i < sizeof(record->ks_args) / sizeof(record->ks_args[0]); i += 2) {
            const char *value = record->ks_args[i];
            if (value == NULL) break;
            print_image(value);
            const char *secure = kiv_replace_fuse(value);
            if (strcmp(secure, value) != 0) print_image(secure);
        }
    }
    return 0;
}
