#!/bin/sh
# Makes the bench phone of the README's examples from the bundled example device, as a device
# build and a bench session would hand them over:
#
#   scripts/make-phone.sh [DIR]        (default: phone)
#
#   DIR/vendor.img      the vendor partition, an Android sparse image of ext4 (mke2fs -d, img2simg)
#   DIR/NON-HLOS.bin    the modem's firmware partition, FAT (mkfs.vfat, mcopy)
#   DIR/getprop.txt     `adb shell getprop` of the phone on slot A with the Verizon FSG id
#   DIR/field.log       a logcat capture of that phone failing its transfer (exit 11), among
#                       other programs' lines
#
# It builds what it needs with scripts/run-example.sh (the simulator and the example's archives)
# and replaces DIR's files of these names; nothing else is touched.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage="scripts/make-phone.sh [DIR]"
case "$#:${1:-}" in
    0: | 1:[!-]*) ;;
    1:-h | 1:--help) echo "usage: $usage"; exit 0 ;;
    *) usage_error make-phone.sh "unexpected arguments: $*" "$usage" ;;
esac
dir=${1:-phone}
sim=./scripts/run-example.sh
archives=build/release/examples/device/vendor/fsg
"$sim" --version >/dev/null

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT INT TERM
mkdir -p "$dir" "$tree/vendor/fsg" "$tree/firmware"
cp -R examples/device/vendor/firmware_mnt/image "$tree/firmware/image"
cp "$archives"/*.img.gz "$tree/vendor/fsg/"
# The vendor image holds the archives; the firmware partition is mounted at firmware_mnt.
mkdir -p "$tree/vendor/firmware_mnt"
mke2fs -q -F -t ext4 -d "$tree/vendor" "$tree/vendor.raw" 4M >/dev/null
img2simg "$tree/vendor.raw" "$dir/vendor.img"
rm -f "$dir/NON-HLOS.bin"
mkfs.vfat -C "$dir/NON-HLOS.bin" 1024 >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$dir/NON-HLOS.bin" "$tree/firmware/image" ::/

cat >"$dir/getprop.txt" <<'EOF'
[ro.boot.slot_suffix]: [_a]
[ro.boot.secure_hardware]: [1]
[ro.product.model]: [lorimet]
[ro.vendor.fsg-id]: [vzw]
[ro.vendor.hw.device]: [lorimet]
EOF

# The field log: the boot's own lines as logcat -v threadtime captured them, with the lines of
# other programs around them.
"$sim" --vendor "$dir/vendor.img" --firmware "$dir/NON-HLOS.bin" \
    --property-file examples/device/build.prop --property-file "$dir/getprop.txt" \
    --partitions "$tree/partitions" --tool-exit 11 --log "$tree/boot.log" >/dev/null || [ $? -eq 2 ]
first=$(head -n 1 "$tree/boot.log" | cut -c 1-18)
{
    echo "--------- beginning of main"
    echo "$first   612   612 I ActivityManager: Start proc 1234:com.android.phone/1001"
    echo "$first   700   701 W QMI_FW  : modem not ready"
    cat "$tree/boot.log"
    echo "$first   700   701 E QMI_FW  : modem did not come up"
} >"$dir/field.log"
echo "make-phone: wrote $dir/vendor.img, $dir/NON-HLOS.bin, $dir/getprop.txt and $dir/field.log"
