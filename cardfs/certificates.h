// Certificate files in "mscp" (current): the container certificates "ksc"/"kxc" + two
// digits, whose presence the container record's bytes 134/135 tell, and the standalone
// certificates "cert00" to "cert09". Certificates are DER, 1 to 65535 bytes (else 1).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/device_base.h"

namespace halvesta::cardfs {

using device::device_base;

// Creates the file (an existing one of the same size is reused, one of another size is made
// anew), writes the DER with flag byte 1 and sets the container's certificate byte.
uint32_t write_container_certificate(device_base& device, uint32_t n, uint32_t usage,
                                     std::span<const uint8_t> der);
// Deletes the file (a file already gone counts as deleted) and clears the certificate byte.
uint32_t delete_container_certificate(device_base& device, uint32_t n, uint32_t usage);
uint32_t read_container_certificate(device_base& device, uint32_t n, uint32_t usage,
                                    std::vector<uint8_t>& der);

// The standalone certificate files present, in number order.
uint32_t list_standalone_certificates(device_base& device, std::vector<std::string>& names);
// Stores the DER under the first free number; 0x6A89 when all ten are taken.
uint32_t create_standalone_certificate(device_base& device, std::span<const uint8_t> der,
                                       std::string& name);
uint32_t delete_standalone_certificate(device_base& device, const std::string& name);

// A whole file of the current directory, its size from "SelectFile" by name.
uint32_t read_whole_file(device_base& device, const std::string& name, std::vector<uint8_t>& bytes);

}  // namespace halvesta::cardfs
