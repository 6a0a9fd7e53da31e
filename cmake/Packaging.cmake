# The Debian package, made by CPack from the install() rules (`./run package`, or `cpack` in a
# configured build folder): cryptmend_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cryptmend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Cryptmend developers")
set(CPACK_PACKAGE_CONTACT "Cryptmend maintainers <maintainers@users.noreply.c-seed-4ea4c423.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "re-encrypt the PGP messages of Thunderbird mail files")
# The extended description; CPack indents it and marks the empty line as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION
    "Cryptmend repairs the PGP-encrypted messages in a Thunderbird mail store
file after a GnuPG key was lost, expired or rotated. It has gpg decrypt each
ASCII-armoured PGP section of the file and encrypt it again for the key you
name, keeps every other byte and keeps the old file as a hidden backup.

It needs the old secret key that opens the sections, in GnuPG. Thunderbird 78
and later keep OpenPGP keys in their own store: back the old key up there and
import it with cryptmend-cli import-key or the window's import button.

The package holds the window program cryptmend and the command line program
cryptmend-cli, which also checks what a repair would do and repairs many mail
files, maildirs or a whole Thunderbird profile in one run.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://cryptmend.example.org/")
# The libraries (wxWidgets' GTK build, GLib, inih, libstdc++) come from dpkg-shlibdeps; gpg is run,
# not linked, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gnupg")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "thunderbird")
# Debian ships binaries without their debug information, and control files with fixed modes.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
