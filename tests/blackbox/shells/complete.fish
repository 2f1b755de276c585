# Prints the candidates that fish offers for each command line, the cursor at
# its end: one per line without descriptions, followed by "@@end".
# Usage: fish [--no-config] complete.fish SCRIPT PROGRAM LINE...
# SCRIPT is a file to source, or the root of an installed tree: then fish
# runs with its configuration, whose vendor folders follow $XDG_DATA_DIRS,
# and loads the script by the program's name when first asked.
if not test -d $argv[1]
    source $argv[1]; or exit 1
end
for line in $argv[3..-1]
    complete -C $line | string replace -r '\t.*' ''
    echo '@@end'
end
