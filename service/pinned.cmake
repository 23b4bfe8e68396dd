# Writes the pinned size and SHA-256 of the installer built beside the service.
file(SIZE "${INSTALLER}" size)
file(SHA256 "${INSTALLER}" digest)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${digest}")
file(WRITE "${OUT}.tmp" "#include \"quil/service/pad_install.h\"
namespace quil::service {
uint64_t pinned_installer_size() { return ${size}u; }
std::array<uint8_t, 32> pinned_installer_sha256() { return {${bytes}}; }
}  // namespace quil::service
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
