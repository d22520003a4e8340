#pragma once
// The threshold engines of the rule modes, run by RoundDone with the snapshot
// locked. Included by device/uni_data_device.h.

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunAnalogEngine() {}

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunComparisonEngine() {}

template <class Data, class Link, int DataCode>
bool UniDataDevice<Data, Link, DataCode>::CheckAOReport(const std::string&,
                                                        const std::string&, float) {
  return false;
}

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::CheckSignalThresholdMap(device::LevelTable&,
                                                                  bool) {}
