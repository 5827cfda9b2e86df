#pragma once

// What the request handlers check before any work: that every file a request reads is a regular
// file, that a conversion's lengths stay within what the engine can hold, and that what it wrote
// is finite audio.
#include "requests/Requests.h"

#include <cstddef>
#include <string>
#include <vector>

namespace talmira
{
// Throw "<what> is not a regular file: <path>" for the first path of a request that names an
// existing file which is not a regular file (a FIFO, a directory, a device, a pipe such as
// /dev/stdin). Missing files are left to the reader of each file, which names them.
void checkRequestFiles(const ConvertRequest& request);
void checkRequestFiles(const BakeRequest& request);
void checkRequestFiles(const BankRequest& request);

// Throws unless the input rate lies within 1 kHz to 1 MHz, an output rate that is asked for (above
// 0) is at least 1 kHz, and the output of inputSamples at the output rate (the input's rate when
// none is asked for) holds fewer than 2^31 samples.
void checkConversionBounds(double inputRate, std::size_t inputSamples, double outputRate);

// Throws "conversion produced non-finite samples" when any sample is a NaN or an infinity.
void checkFiniteOutput(const std::vector<float>& audio);
} // namespace talmira
