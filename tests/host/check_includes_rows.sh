#!/bin/sh
# The include check against small trees: each row writes one include into one folder and says
# whether the check must pass. Usage: check_includes_rows.sh CHECK_INCLUDES
set -u
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
row() {  # NAME FOLDER INCLUDED EXPECTED(pass|fail)
    rm -rf "$scratch/tree"
    for folder in support paths payload child cleanup launcher packer/files packer/pe packer/image packer/payload; do
        mkdir -p "$scratch/tree/$folder"
    done
    printf '#include "%s"\n' "$3" >"$scratch/tree/$2/unit.cpp"
    if "$check" "$scratch/tree" >"$scratch/out" 2>&1; then got=pass; else got=fail; fi
    if [ "$got" != "$4" ]; then
        echo "row $1: $2 including $3 should $4, did $got: $(cat "$scratch/out")"
        failures=$((failures + 1))
    fi
}
row launcher_takes_cleanup launcher cleanup/run_cleanup.h pass
row cleanup_takes_paths cleanup paths/run_directory_name.h pass
row cleanup_takes_support cleanup support/run_state.h pass
row cleanup_takes_itself cleanup cleanup/run_directory.h pass
row cleanup_takes_child cleanup child/supervision.h fail
row child_takes_cleanup child cleanup/run_cleanup.h fail
row payload_takes_cleanup payload cleanup/run_directory.h fail
row cleanup_takes_launcher cleanup launcher/run_sequence.h fail
row paths_takes_cleanup paths cleanup/leftover_sweep.h fail
row support_takes_paths support paths/path_template.h fail
row unknown_folder cleanup packer/pe.h fail
# The packer: its programs above image and payload, those above pe, pe above files; of the
# launcher only the payload format and the entry name rules; its own headers by full path.
row packer_program_takes_image packer packer/image/launcher_image.h pass
row packer_image_takes_pe packer/image packer/pe/pe_file.h pass
row packer_payload_takes_pe packer/payload packer/pe/pe_imports.h pass
row packer_pe_takes_files packer/pe packer/files/file_system.h pass
row packer_room_takes_itself packer/files packer/files/utf8.h pass
row packer_takes_payload_format packer/payload payload/payload_format.h pass
row packer_takes_entry_name_rules packer/files payload/entry_name_rules.h pass
row packer_files_takes_pe packer/files packer/pe/pe_file.h fail
row packer_pe_takes_image packer/pe packer/image/launcher_image.h fail
row packer_image_takes_payload packer/image packer/payload/names.h fail
row packer_payload_takes_image packer/payload packer/image/resources.h fail
row packer_room_takes_a_program packer/image packer/main.h fail
row packer_header_by_short_name packer/pe pe_file.h fail
row packer_takes_the_launchers_extraction packer/payload payload/extraction.h fail
row packer_takes_support packer/files support/fatal.h fail
[ $failures -eq 0 ] && echo "every row as expected"
exit $failures
