#!/usr/bin/env bash
# Writes the package's machine-readable copyright file: our own licence, and for every font
# embedded into the executable the copyright and licence its Debian package states, texts
# included (the fonts' licences ask for their text to travel with them).
#   make-copyright.sh OUT LICENSE-FILE SOURCE-URL [FONT-FILE…]
set -euo pipefail
out=$1
license_file=$2
source_url=$3
shift 3

# The value of FIELD in the first paragraph of a copyright file whose Files field is "*":
# the first line, then the continuation lines as they are.
star_field() {
    awk -v RS= -v FS='\n' -v field="$2" '
        {
            star = 0
            for (i = 1; i <= NF; i++) if ($i ~ /^Files:[ \t]*\*[ \t]*$/) star = 1
            if (!star) next
            taking = 0
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^[^ \t][^:]*:/) {
                    taking = index($i, field ":") == 1
                    if (taking) { v = substr($i, length(field) + 2); sub(/^[ \t]+/, "", v); print v }
                } else if (taking) print $i
            }
            exit
        }' "$1"
}

# The text of a stand-alone "License: NAME" paragraph (one without a Files field).
license_text() {
    awk -v RS= -v FS='\n' -v name="$2" '
        {
            head = $1; sub(/^License:[ \t]*/, "", head); sub(/[ \t]+$/, "", head)
            if ($1 !~ /^License:/ || head != name) next
            for (i = 2; i <= NF; i++) print $i
            exit
        }' "$1"
}

# Our licence as a copyright-file paragraph: every line indented, blank ones as " .".
indent() { sed -e 's/^[ \t]*$/./' -e 's/^/ /'; }

declare -A package_files=() package_paths=()
packages=()
for font in "$@"; do
    package=$(dpkg-query -S "$font" 2>/dev/null | head -n1 | cut -d: -f1) || true
    if [ -z "$package" ]; then
        echo "make-copyright: no Debian package owns $font" >&2
        exit 1
    fi
    [ -n "${package_files[$package]:-}" ] || packages+=("$package")
    package_files[$package]+=" fonts/$(basename "$font")"
    package_paths[$package]+=" $font"
done

{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: boiskor-launcher"
    echo "Upstream-Contact: Boiskor <launcher@boiskor.pl>"
    echo "Source: $source_url"
    echo
    echo "Files: *"
    grep -m1 '^Copyright' "$license_file" | sed 's/^Copyright (c) /Copyright: /'
    echo "License: Expat"
    echo
    declare -A named=()
    licenses=()
    for package in "${packages[@]}"; do
        copyright="/usr/share/doc/$package/copyright"
        version=$(dpkg-query -W -f='${Version}' "$package")
        expression=$(star_field "$copyright" License | head -n1)
        if [ -z "$expression" ]; then
            echo "make-copyright: $copyright has no Files: * paragraph with a License" >&2
            exit 1
        fi
        echo "Files:${package_files[$package]}"
        echo "Copyright: $(star_field "$copyright" Copyright | sed '1!s/^[ \t]*/ /')"
        echo "License: $expression"
        echo "Comment: Embedded into /usr/bin/boiskor-launcher from Debian's $package $version"
        for path in ${package_paths[$package]}; do echo " $path"; done
        echo
        # The text may follow the short name in the same paragraph, or stand on its own.
        inline=$(star_field "$copyright" License | tail -n +2)
        for name in $(sed -e 's/ and / /g' -e 's/ or / /g' -e 's/,/ /g' <<<"$expression"); do
            [ -z "${named[$name]:-}" ] || continue
            text=$(license_text "$copyright" "$name")
            [ -n "$text" ] || text=$inline
            if [ -z "$text" ]; then
                echo "make-copyright: $copyright has no text for the licence $name" >&2
                exit 1
            fi
            named[$name]=1
            licenses+=("License: $name"$'\n'"$text")
        done
    done
    echo "License: Expat"
    sed -n '/^Permission/,$p' "$license_file" | indent
    for paragraph in "${licenses[@]}"; do
        echo
        echo "$paragraph"
    done
} >"$out.part"
mv "$out.part" "$out"
