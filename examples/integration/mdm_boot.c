/* mdm_boot: boots the phone's external modem once and exits with the result.
 *
 * init starts it at early-boot (mdm_boot.rc), in its own SELinux domain (sepolicy/). It reads
 * nothing itself: libquarnel reads the device's properties, writes the boot slot's EFS
 * partition, waits for the MHI Sahara port and runs /vendor/bin/ks. The call blocks for the
 * port wait (about 100 s at most) and then for as long as the transfer tool runs. */
#include <android/log.h>
#include <quarnel.h>
#include <stddef.h>

#define TAG "mdm_boot"

static const char *meaning(int result) {
    switch (result) {
        case 0: return "modem booted";
        case 2: return "the transfer tool exited 11 (Sahara transfer failed)";
        default: return "modem not booted (see the libquarnel lines above)";
    }
}

int main(void) {
    /* The SDX55M on PCIe at the default MHI instance (/dev/mhi_pipe_2); /data/vendor/mdm is
     * handed to the tool with -w; no -g value and no mode option. */
    const int result = mdm_img_transfer("SDX55M", "PCIe", NULL, "/data/vendor/mdm", NULL, 0);
    (void)__android_log_print(result == 0 ? ANDROID_LOG_INFO : ANDROID_LOG_ERROR, TAG,
                              "mdm_img_transfer returned %d: %s", result, meaning(result));
    return result;
}
