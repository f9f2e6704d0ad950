# Shared by package.sh and installer-test.sh (sourced).

# Whether a signing key is given: a certificate file (RZ_SIGN_CERT) or a key on a
# hardware token through its PKCS#11 module (RZ_SIGN_PKCS11_MODULE); see sign.sh.
signing_configured() {
    [[ -n ${RZ_SIGN_CERT:-} || -n ${RZ_SIGN_PKCS11_MODULE:-} ]]
}

# Writes FOLDER/brenlo-tarnway-files.txt: every file in FOLDER, the uninstaller the setup
# program writes and the list itself, one relative Windows path a line. The installer puts
# it beside the program; the uninstaller and a later upgrade remove what it names and
# nothing else (tools/windows/installer.nsi).
write_file_list() {
    local folder=$1 list=brenlo-tarnway-files.txt
    (
        cd "$folder"
        { find . -type f ! -name "$list" | cut -c3-; echo uninstall.exe; echo "$list"; } |
            sed 's|/|\\|g' | LC_ALL=C sort -u | sed 's/$/\r/'
    ) >"$folder/$list.new"
    mv "$folder/$list.new" "$folder/$list"
}
