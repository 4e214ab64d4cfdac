// bpcheck reads Android.bp files with Soong's own module types, as the platform build does, and
// prints what the device build makes of one module.
//
//	bpcheck ANDROID_BP MODULE
//	bpcheck --binary MODULE [NAME=]ANDROID_BP...
//
// The files are parsed together with the platform's libraries, their modules are created by
// Soong's cc factories, then taken through Soong's mutators and build actions for an arm64
// device with a vendor image. A property Soong does not know, a value of the wrong type, an
// unknown module type, a property given twice, an undefined library or one the module's variant
// cannot link (a system binary naming a vendor library) fails here with Soong's own message and
// the file:line, exit status 1.
//
// The first form reads one file, named in messages as the caller named it, and a vendor shared
// library of it. Each line of the output is
//
//	srcs PATH                   a source compiled into the arm64 vendor variant
//	local_include_dirs PATH     the module's private include directories
//	export_include_dirs PATH    the include directories it gives to its users
//
// with paths relative to the directory of ANDROID_BP.
//
// The second reads a device tree's files, each under its NAME in the tree (a path relative to
// its top; the file's own path when not given), so that one may name another's modules and
// Soong's messages name the file as in the tree, and a vendor binary of them. Each line of the
// output is
//
//	variant NAME               the arm64 vendor variant of MODULE
//	srcs PATH                  a source compiled into it
//	shared_libs NAME VARIANT   a shared library it links, and the variant linked
//	init_rc PATH               an init script installed with it
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strings"

	"github.com/google/blueprint"

	"android/soong/android"
	"android/soong/cc"
)

// What a device tree provides to vendor modules and the test build of Soong leaves out.
const platformLibraries = `
cc_library {
    name: "liblog",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libcutils",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libz",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
`

const platformBp = "platform/Android.bp"

func usage() {
	fmt.Fprintln(os.Stderr, "usage: bpcheck ANDROID_BP MODULE | bpcheck --binary MODULE [NAME=]ANDROID_BP...")
	os.Exit(2)
}

func cannot(err error) {
	fmt.Fprintln(os.Stderr, "bpcheck:", err)
	os.Exit(2)
}

// build takes the files (their names in the order parsed, platformBp among them; their contents
// by name) through Soong for an arm64 device with a vendor image, the platform's libraries
// added. Soong's errors are printed as rename makes them, and end the program.
func build(names []string, files map[string][]byte, rename func(string) string) *android.TestContext {
	buildDir, err := ioutil.TempDir("", "bpcheck")
	if err != nil {
		cannot(err)
	}
	defer os.RemoveAll(buildDir)

	files[platformBp] = []byte(platformLibraries + cc.GatherRequiredDepsForTest(android.Android))
	config := android.TestArchConfig(buildDir, nil, "", files)
	// A device with a vendor image, as the phone has: vendor modules build for it.
	config.TestProductVariables.DeviceVndkVersion = stringPtr("current")
	config.TestProductVariables.Platform_vndk_version = stringPtr("VER")
	ctx := cc.CreateTestContext()
	ctx.Register(config)

	_, errs := ctx.ParseFileList(".", names)
	if len(errs) == 0 {
		_, errs = ctx.ResolveDependencies(config)
	}
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	if len(errs) > 0 {
		for _, e := range errs {
			fmt.Fprintln(os.Stderr, rename(e.Error()))
		}
		os.Exit(1)
	}
	return ctx
}

// vendorVariant is the arm64 vendor variant of module whose name ends in suffix, or "".
func vendorVariant(ctx *android.TestContext, module, suffix string) string {
	variant := ""
	for _, v := range ctx.ModuleVariantsForTests(module) {
		if strings.HasPrefix(v, "android_vendor.") && strings.Contains(v, "_arm64_") &&
			strings.HasSuffix(v, suffix) {
			variant = v
		}
	}
	return variant
}

// sources are those of Soong's compile rules for the variant.
func sources(m android.Module) []string {
	var lines []string
	for _, p := range m.BuildParamsForTests() {
		if p.Rule != nil && p.Rule.String() == "android/soong/cc.cc" {
			lines = append(lines, "srcs "+p.Input.String())
		}
	}
	return lines
}

func printSorted(lines []string) {
	sort.Strings(lines)
	fmt.Println(strings.Join(lines, "\n"))
}

// library: the sources of an arm64 vendor shared library and its include directories, as its
// properties stand after the arch and image mutators merged the variant's own.
func library(bpPath, module string) {
	bp, err := ioutil.ReadFile(bpPath)
	if err != nil {
		cannot(err)
	}
	// The project's file stands alone under its own name, so Soong's messages point into it;
	// they name it as the caller did.
	name := filepath.Base(bpPath)
	ctx := build([]string{name, platformBp}, map[string][]byte{name: bp}, func(msg string) string {
		if strings.HasPrefix(msg, name+":") {
			return bpPath + msg[len(name):]
		}
		return msg
	})
	variant := vendorVariant(ctx, module, "_shared")
	if variant == "" {
		fmt.Fprintf(os.Stderr, "%s: no arm64 vendor shared library named %q; variants: %v\n",
			bpPath, module, ctx.ModuleVariantsForTests(module))
		os.Exit(1)
	}
	m := ctx.ModuleForTests(module, variant).Module()
	lines := sources(m)
	for _, prop := range m.GetProperties() {
		switch p := prop.(type) {
		case *cc.BaseCompilerProperties:
			for _, dir := range p.Local_include_dirs {
				lines = append(lines, "local_include_dirs "+dir)
			}
		case *cc.FlagExporterProperties:
			for _, dir := range p.Export_include_dirs {
				lines = append(lines, "export_include_dirs "+dir)
			}
		}
	}
	printSorted(lines)
}

// initRc finds the Init_rc property among the module's property structs, whichever holds it.
func initRc(m android.Module) []string {
	for _, prop := range m.GetProperties() {
		v := reflect.ValueOf(prop)
		if v.Kind() != reflect.Ptr || v.Elem().Kind() != reflect.Struct {
			continue
		}
		if f := v.Elem().FieldByName("Init_rc"); f.IsValid() && f.Kind() == reflect.Slice {
			var paths []string
			for i := 0; i < f.Len(); i++ {
				paths = append(paths, f.Index(i).String())
			}
			return paths
		}
	}
	return nil
}

// binary: the arm64 vendor variant of a binary of the tree's files, its sources, the shared
// libraries it links (in their shared variant, for the same image: a vendor binary links the
// vendor variants) and its init scripts.
func binary(module string, bpPaths []string) {
	files := map[string][]byte{}
	names := []string{platformBp}
	for _, arg := range bpPaths {
		name, path := arg, arg
		if i := strings.Index(arg, "="); i >= 0 {
			name, path = arg[:i], arg[i+1:]
		}
		bp, err := ioutil.ReadFile(path)
		if err != nil {
			cannot(err)
		}
		files[name] = bp
		names = append(names, name)
	}
	ctx := build(names, files, func(msg string) string { return msg })
	variant := vendorVariant(ctx, module, "")
	if variant == "" {
		fmt.Fprintf(os.Stderr, "bpcheck: no arm64 vendor variant of %q; variants: %v\n", module,
			ctx.ModuleVariantsForTests(module))
		os.Exit(1)
	}
	m := ctx.ModuleForTests(module, variant).Module()
	lines := append([]string{"variant " + variant}, sources(m)...)
	ctx.VisitDirectDeps(m, func(dep blueprint.Module) {
		if sub := ctx.ModuleSubDir(dep); strings.HasSuffix(sub, "_shared") {
			lines = append(lines, "shared_libs "+ctx.ModuleName(dep)+" "+sub)
		}
	})
	for _, p := range initRc(m) {
		lines = append(lines, "init_rc "+p)
	}
	printSorted(lines)
}

func main() {
	switch {
	case len(os.Args) >= 4 && os.Args[1] == "--binary":
		binary(os.Args[2], os.Args[3:])
	case len(os.Args) == 3 && !strings.HasPrefix(os.Args[1], "--"):
		library(os.Args[1], os.Args[2])
	default:
		usage()
	}
}

func stringPtr(s string) *string { return &s }
