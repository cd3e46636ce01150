# -*- coding: utf-8 -*-
"""Message keys of the standard registries as published (DMTF's registries
and OpenBMC's own: 669 keys in 19 registries), and the codes the collector
released for them.  The collector must give every key a pair of its own; a
released code never changes."""

KNOWN_KEYS = {
    'Base': '''
        AccessDenied AccountForSessionNoLongerExists AccountModified AccountNotModified
        AccountRemoved ActionDeprecated ActionNotSupported ActionParameterDuplicate
        ActionParameterMissing ActionParameterNotSupported ActionParameterUnknown
        ActionParameterValueConflict ActionParameterValueError
        ActionParameterValueFormatError ActionParameterValueNotInList
        ActionParameterValueOutOfRange ActionParameterValueTypeError ArraySizeTooLong
        ArraySizeTooShort AuthenticationTokenRequired ChassisPowerStateOffRequired
        ChassisPowerStateOnRequired ConditionInRelatedResource CouldNotEstablishConnection
        CreateFailedMissingReqProperties CreateLimitReachedForResource Created EmptyJSON
        EventBufferExceeded EventSubscriptionLimitExceeded GeneralError
        GenerateSecretKeyRequired HeaderInvalid HeaderMissing InsufficientPrivilege
        InsufficientStorage InternalError InvalidIndex InvalidJSON InvalidObject InvalidURI
        LicenseRequired MalformedJSON MaximumErrorsExceeded MissingOrMalformedPart
        NetworkNameResolutionNotConfigured NetworkNameResolutionNotSupported NoOperation
        NoValidSession OneTimePasscodeSent OperationFailed OperationNotAllowed
        OperationTimeout PasswordChangeRequired PayloadTooLarge PreconditionFailed
        PreconditionRequired PropertyDeprecated PropertyDuplicate PropertyMissing
        PropertyModified PropertyNotUpdated PropertyNotWritable PropertyUnknown
        PropertyValueConflict PropertyValueDeprecated PropertyValueError
        PropertyValueExternalConflict PropertyValueFormatError PropertyValueIncorrect
        PropertyValueModified PropertyValueNotInList PropertyValueOutOfRange
        PropertyValueResourceConflict PropertyValueTypeError QueryCombinationInvalid
        QueryNotSupported QueryNotSupportedOnOperation QueryNotSupportedOnResource
        QueryParameterOutOfRange QueryParameterUnsupported QueryParameterValueError
        QueryParameterValueFormatError QueryParameterValueTypeError ResetRecommended
        ResetRequired ResourceAlreadyExists ResourceAtUriInUnknownFormat
        ResourceAtUriUnauthorized ResourceCannotBeDeleted ResourceCreationConflict
        ResourceDeprecated ResourceExhaustion ResourceInStandby ResourceInUse
        ResourceMissingAtURI ResourceNotFound ResourceTypeIncompatible RestrictedPrivilege
        RestrictedRole ServiceDisabled ServiceInUnknownState ServiceShuttingDown
        ServiceTemporarilyUnavailable SessionLimitExceeded SessionTerminated
        SourceDoesNotSupportProtocol StrictAccountTypes StringValueTooLong
        StringValueTooShort SubscriptionTerminated Success UndeterminedFault
        UnrecognizedRequestBody
    '''.split(),
    'Composition': '''
        ConstrainedResourceAlreadyReserved EmptyManifest IncompatibleZone NoResourceMatch
        ResourceBlockChanged ResourceBlockCompositionStateChanged ResourceBlockInUse
        ResourceBlockInvalid ResourceBlockNotFound ResourceBlockStateChanged
        ResourceZoneMembershipChanged SpecifiedResourceAlreadyReserved
        UnableToProcessStanzaRequest
    '''.split(),
    'Environmental': '''
        FanFailed FanGroupCritical FanGroupNormal FanGroupWarning FanInserted FanRemoved
        FanRestored FilterInserted FilterRemoved FilterRequiresService FilterRestored
        FlowRateAboveLowerCriticalThreshold FlowRateAboveLowerFatalThreshold
        FlowRateAboveUpperCautionThreshold FlowRateAboveUpperCriticalThreshold
        FlowRateAboveUpperFatalThreshold FlowRateBelowLowerCautionThreshold
        FlowRateBelowLowerCriticalThreshold FlowRateBelowLowerFatalThreshold
        FlowRateBelowUpperCriticalThreshold FlowRateBelowUpperFatalThreshold
        FlowRateCritical FlowRateFatal FlowRateNoLongerCritical FlowRateNoLongerFatal
        FlowRateNormal FlowRateWarning FluidLevelAboveLowerCriticalThreshold
        FluidLevelAboveLowerFatalThreshold FluidLevelAboveUpperCautionThreshold
        FluidLevelAboveUpperCriticalThreshold FluidLevelAboveUpperFatalThreshold
        FluidLevelBelowLowerCautionThreshold FluidLevelBelowLowerCriticalThreshold
        FluidLevelBelowLowerFatalThreshold FluidLevelBelowUpperCriticalThreshold
        FluidLevelBelowUpperFatalThreshold FluidLevelCritical FluidLevelNoLongerCritical
        FluidLevelNormal FluidLevelWarning FluidQualityCritical FluidQualityNoLongerCritical
        FluidQualityNormal FluidQualityWarning HumidityAboveLowerCriticalThreshold
        HumidityAboveUpperCautionThreshold HumidityAboveUpperCriticalThreshold
        HumidityBelowLowerCautionThreshold HumidityBelowLowerCriticalThreshold
        HumidityBelowUpperCriticalThreshold HumidityNormal LeakDetectedCritical
        LeakDetectedNormal LeakDetectedWarning PressureAboveLowerCriticalThreshold
        PressureAboveLowerFatalThreshold PressureAboveUpperCautionThreshold
        PressureAboveUpperCriticalThreshold PressureAboveUpperFatalThreshold
        PressureBelowLowerCautionThreshold PressureBelowLowerCriticalThreshold
        PressureBelowLowerFatalThreshold PressureBelowUpperCriticalThreshold
        PressureBelowUpperFatalThreshold PressureCritical PressureNoLongerCritical
        PressureNormal PressureWarning PumpFailed PumpInserted PumpRemoved PumpRestored
        TemperatureAboveLowerCriticalThreshold TemperatureAboveLowerFatalThreshold
        TemperatureAboveUpperCautionThreshold TemperatureAboveUpperCriticalThreshold
        TemperatureAboveUpperFatalThreshold TemperatureBelowLowerCautionThreshold
        TemperatureBelowLowerCriticalThreshold TemperatureBelowLowerFatalThreshold
        TemperatureBelowUpperCriticalThreshold TemperatureBelowUpperFatalThreshold
        TemperatureCritical TemperatureNoLongerCritical TemperatureNormal TemperatureWarning
    '''.split(),
    'EthernetFabric': '''
        LLDPInterfaceDisabled LLDPInterfaceEnabled MLAGInterfaceDegraded MLAGInterfaceDown
        MLAGInterfacesUp MLAGPeerDown MLAGPeerUp RoutingFailureThresholdExceeded
    '''.split(),
    'Fabric': '''
        AddressPoolCreated AddressPoolModified AddressPoolRemoved CableFailed CableInserted
        CableOK CableRemoved ConnectionCreated ConnectionModified ConnectionRemoved
        DegradedDownstreamLinkEstablished DegradedInterswitchLinkEstablished
        DegradedUpstreamLinkEstablished DownstreamLinkDropped DownstreamLinkEstablished
        DownstreamLinkFlapDetected EndpointCreated EndpointModified EndpointRemoved
        InterswitchLinkDropped InterswitchLinkEstablished InterswitchLinkFlapDetected
        MaxFrameSizeExceeded MediaControllerAdded MediaControllerModified
        MediaControllerRemoved PortAutomaticallyDisabled PortAutomaticallyEnabled
        PortDegraded PortFailed PortManuallyDisabled PortManuallyEnabled PortOK
        SwitchDegraded SwitchFailed SwitchOK UpstreamLinkDropped UpstreamLinkEstablished
        UpstreamLinkFlapDetected ZoneCreated ZoneModified ZoneRemoved
    '''.split(),
    'HeartbeatEvent': '''
        RedfishServiceFunctional
    '''.split(),
    'JobEvent': '''
        JobCancelled JobCompletedException JobCompletedOK JobProgressChanged JobRemoved
        JobResumed JobStarted JobSuspended
    '''.split(),
    'License': '''
        DaysBeforeExpiration Expired GracePeriod InstallFailed InvalidLicense
        LicenseInstalled NotApplicableToTarget TargetsRequired
    '''.split(),
    'LogService': '''
        DiagnosticDataCollected
    '''.split(),
    'NetworkDevice': '''
        CableInserted CableRemoved ConnectionDropped ConnectionEstablished
        DegradedConnectionEstablished LinkFlapDetected
    '''.split(),
    'OpenBMC': '''
        ADDDCCorrectable AtScaleDebugConnected AtScaleDebugConnectionFailed
        AtScaleDebugDisconnected AtScaleDebugFeatureDisabled
        AtScaleDebugFeatureDisabledAtHardware AtScaleDebugFeatureEnabled
        AtScaleDebugFeatureEnabledAtHardware AtScaleDebugSpecialUserDisabled
        AtScaleDebugSpecialUserEnabled BIOSAttributesChanged BIOSBoot
        BIOSFirmwarePanicReason BIOSFirmwareRecoveryReason BIOSFirmwareResiliencyError
        BIOSPOSTCode BIOSPOSTError BIOSRecoveryComplete BIOSRecoveryStart BMCBootReason
        BMCFirmwarePanicReason BMCFirmwareRecoveryReason BMCFirmwareResiliencyError
        BMCKernelPanic CPLDFirmwarePanicReason CPLDFirmwareRecoveryReason
        CPLDFirmwareResiliencyError CPUError CPUMismatch CPUThermalTrip
        ChassisIntrusionDetected ChassisIntrusionReset ComponentOverTemperature DCPowerOff
        DCPowerOn DriveError EventLogCleared FanInserted FanRedundancyLost
        FanRedundancyRegained FanRemoved FirmwareActivationCompleted
        FirmwareActivationFailed FirmwareActivationStarted FirmwareResiliencyError
        FirmwareUpdateCompleted FirmwareUpdateFailed FirmwareUpdateStaged
        FirmwareUpdateStarted GeneralFirmwareSecurityViolation IPMIWatchdog
        IntelUPILinkWidthReducedToHalf IntelUPILinkWidthReducedToQuarter
        InvalidLoginAttempted InvalidUpload InventoryAdded InventoryRemoved LanLost
        LanRegained LegacyPCIPERR LegacyPCISERR MEAutoConfigFailed MEAutoConfigSuccess
        MEBootGuardHealthEvent MECpuDebugCapabilityDisabled MEDirectFlashUpdateRequested
        MEExceptionDuringShutdown MEFactoryResetError MEFactoryRestore MEFirmwareException
        MEFirmwarePanicReason MEFirmwareRecoveryReason MEFirmwareResiliencyError
        MEFlashEraseError MEFlashStateInformation MEFlashStateInformationWritingEnabled
        MEFlashVerificationError MEFlashWearOutWarning MEImageExecutionFailed
        MEInternalError MEManufacturingError MEMctpInterfaceError MEMultiPchModeMisconfig
        MEPeciOverDmiError MEPttHealthEvent MERecoveryGpioForced MERestrictedMode
        MESmbusLinkFailure MEUmaError MEUnsupportedFeature ManufacturingModeEntered
        ManufacturingModeExited MemoryECCCorrectable MemoryECCUncorrectable
        MemoryParityCommandAndAddress MemoryParityNotKnown MemoryRASConfigurationDisabled
        MemoryRASConfigurationEnabled MemoryRASModeDisabled MemoryRASModeEnabled
        MemoryThermTrip MirroringRedundancyDegraded MirroringRedundancyFull NMIButtonPressed
        NMIDiagnosticInterrupt PCIeCorrectableAdvisoryNonFatal PCIeCorrectableBadDLLP
        PCIeCorrectableBadTLP PCIeCorrectableHeaderLogOverflow PCIeCorrectableInternal
        PCIeCorrectableLinkBWChanged PCIeCorrectableReceiverError
        PCIeCorrectableReplayNumRollover PCIeCorrectableReplayTimerTimeout
        PCIeCorrectableUnspecifiedAERError PCIeFatalACSViolation
        PCIeFatalAtomicEgressBlocked PCIeFatalCompleterAbort PCIeFatalCompletionTimeout
        PCIeFatalDataLinkLayerProtocol PCIeFatalECRCError PCIeFatalFlowControlProtocol
        PCIeFatalMCBlockedTLP PCIeFatalMalformedTLP PCIeFatalPoisonedTLP
        PCIeFatalReceivedErrNonFatalMessage PCIeFatalReceivedFatalMessageFromDownstream
        PCIeFatalReceiverBufferOverflow PCIeFatalSurpriseLinkDown PCIeFatalTLPPrefixBlocked
        PCIeFatalUncorrectableInternal PCIeFatalUnexpectedCompletion
        PCIeFatalUnspecifiedNonAERFatalError PCIeFatalUnsupportedRequest
        PowerButtonLongPressed PowerButtonPressed PowerRestorePolicyApplied
        PowerSupplyConfigurationError PowerSupplyConfigurationErrorRecovered
        PowerSupplyFailed PowerSupplyFailurePredicted PowerSupplyFanFailed
        PowerSupplyFanRecovered PowerSupplyInserted PowerSupplyPowerGoodFailed
        PowerSupplyPowerLost PowerSupplyPowerRestored PowerSupplyPredictedFailureRecovered
        PowerSupplyRecovered PowerSupplyRemoved PowerUnitDegradedFromNonRedundant
        PowerUnitDegradedFromRedundant PowerUnitNonRedundantFromInsufficient
        PowerUnitNonRedundantInsufficient PowerUnitNonRedundantSufficient
        PowerUnitRedundancyDegraded PowerUnitRedundancyLost PowerUnitRedundancyRegained
        ResetButtonPressed SELEntryAdded SecurityBoot2ndFlashEnabled
        SecurityP2aBridgeEnabled SecurityUartPortDebugEnabled
        SecurityUserNonRootUidZeroAssigned SecurityUserNonRootUidZeroRemoved
        SecurityUserRootDisabled SecurityUserRootEnabled SecurityUserStrongHashAlgoRestored
        SecurityUserUnsupportedShellEnabled SecurityUserUnsupportedShellRemoved
        SecurityUserWeakHashAlgoEnabled SensorThresholdCriticalHighGoingHigh
        SensorThresholdCriticalHighGoingLow SensorThresholdCriticalLowGoingHigh
        SensorThresholdCriticalLowGoingLow SensorThresholdWarningHighGoingHigh
        SensorThresholdWarningHighGoingLow SensorThresholdWarningLowGoingHigh
        SensorThresholdWarningLowGoingLow ServiceFailure ServiceStarted
        SparingRedundancyDegraded SparingRedundancyFull SsbThermalTrip
        SystemInterfaceDisabledProvisioned SystemInterfaceUnprovisioned
        SystemInterfaceWhitelistProvisioned SystemPowerGoodFailed SystemPowerLost
        SystemPowerOffFailed SystemPowerOnFailed VoltageRegulatorOverheated
    '''.split(),
    'Platform': '''
        OperatingSystemCrash PlatformError PlatformErrorAtLocation
        UnhandledExceptionDetectedAfterReset
    '''.split(),
    'Power': '''
        BreakerFault BreakerReset BreakerTripped CircuitPoweredOff CircuitPoweredOn
        CurrentAboveLowerCriticalThreshold CurrentAboveLowerFatalThreshold
        CurrentAboveUpperCautionThreshold CurrentAboveUpperCriticalThreshold
        CurrentAboveUpperFatalThreshold CurrentBelowLowerCautionThreshold
        CurrentBelowLowerCriticalThreshold CurrentBelowLowerFatalThreshold
        CurrentBelowUpperCriticalThreshold CurrentBelowUpperFatalThreshold CurrentCritical
        CurrentNoLongerCritical CurrentNormal CurrentWarning
        FrequencyAboveLowerCriticalThreshold FrequencyAboveUpperCautionThreshold
        FrequencyAboveUpperCriticalThreshold FrequencyBelowLowerCautionThreshold
        FrequencyBelowLowerCriticalThreshold FrequencyBelowUpperCriticalThreshold
        FrequencyCritical FrequencyNoLongerCritical FrequencyNormal FrequencyWarning
        LineInputPowerFault LineInputPowerRestored LossOfInputPower OutletPoweredOff
        OutletPoweredOn PowerAboveLowerCriticalThreshold PowerAboveLowerFatalThreshold
        PowerAboveUpperCautionThreshold PowerAboveUpperCriticalThreshold
        PowerAboveUpperFatalThreshold PowerBelowLowerCautionThreshold
        PowerBelowLowerCriticalThreshold PowerBelowLowerFatalThreshold
        PowerBelowUpperCriticalThreshold PowerBelowUpperFatalThreshold PowerCritical
        PowerNoLongerCritical PowerNormal PowerSupplyFailed PowerSupplyGroupCritical
        PowerSupplyGroupNormal PowerSupplyGroupWarning PowerSupplyInserted
        PowerSupplyPredictiveFailure PowerSupplyRemoved PowerSupplyRestored
        PowerSupplyWarning PowerWarning VoltageAboveLowerCriticalThreshold
        VoltageAboveLowerFatalThreshold VoltageAboveUpperCautionThreshold
        VoltageAboveUpperCriticalThreshold VoltageAboveUpperFatalThreshold
        VoltageBelowLowerCautionThreshold VoltageBelowLowerCriticalThreshold
        VoltageBelowLowerFatalThreshold VoltageBelowUpperCriticalThreshold
        VoltageBelowUpperFatalThreshold VoltageCritical VoltageNoLongerCritical
        VoltageNormal VoltageWarning
    '''.split(),
    'ResourceEvent': '''
        AggregationSourceDiscovered LicenseAdded LicenseChanged LicenseExpired
        ResourceChanged ResourceCreated ResourceErrorThresholdCleared
        ResourceErrorThresholdExceeded ResourceErrorsCorrected ResourceErrorsDetected
        ResourcePaused ResourcePoweredOff ResourcePoweredOn ResourcePoweringOff
        ResourcePoweringOn ResourceRemoved ResourceSelfTestCompleted ResourceSelfTestFailed
        ResourceStateChanged ResourceStatusChangedCritical ResourceStatusChangedOK
        ResourceStatusChangedWarning ResourceVersionIncompatible
        ResourceWarningThresholdCleared ResourceWarningThresholdExceeded TestMessage
        URIForResourceChanged
    '''.split(),
    'SensorEvent': '''
        InvalidSensorReading ReadingAboveLowerCriticalThreshold
        ReadingAboveLowerFatalThreshold ReadingAboveUpperCautionThreshold
        ReadingAboveUpperCriticalThreshold ReadingAboveUpperFatalThreshold
        ReadingBelowLowerCautionThreshold ReadingBelowLowerCriticalThreshold
        ReadingBelowLowerFatalThreshold ReadingBelowUpperCriticalThreshold
        ReadingBelowUpperFatalThreshold ReadingCritical ReadingNoLongerCritical
        ReadingWarning SensorFailure SensorReadingNormalRange SensorRestored
    '''.split(),
    'StorageDevice': '''
        BatteryCharging BatteryFailure BatteryMissing BatteryOK ControllerDegraded
        ControllerFailure ControllerOK ControllerPasswordAccepted ControllerPasswordRequired
        ControllerPortDegraded ControllerPortFailure ControllerPortOK
        ControllerPreviousError DriveFailure DriveFailureCleared DriveInserted DriveMissing
        DriveMissingCleared DriveOK DriveOffline DriveOfflineCleared DrivePredictiveFailure
        DrivePredictiveFailureCleared DriveRemoved VolumeDegraded VolumeFailure VolumeOK
        VolumeOffine VolumeOffline VolumeOfflineCleared WriteCacheDataLoss
        WriteCacheDegraded WriteCacheProtected WriteCacheTemporarilyDegraded
    '''.split(),
    'TaskEvent': '''
        TaskAborted TaskCancelled TaskCompletedOK TaskCompletedWarning TaskPaused
        TaskProgressChanged TaskRemoved TaskResumed TaskStarted
    '''.split(),
    'Telemetry': '''
        TriggerDiscreteConditionMet TriggerNumericAboveLowerCritical
        TriggerNumericAboveUpperCritical TriggerNumericAboveUpperWarning
        TriggerNumericBelowLowerCritical TriggerNumericBelowLowerWarning
        TriggerNumericBelowUpperCritical TriggerNumericReadingNormal
    '''.split(),
    'Update': '''
        ActivateFailed AllTargetsDetermined ApplyFailed ApplyingOnComponent AwaitToActivate
        AwaitToUpdate InstallingOnComponent NoTargetsDetermined OperationTransitionedToJob
        TargetDetermined TransferFailed TransferringToComponent UpdateInProgress
        UpdateNotApplicable UpdateSkipped UpdateSkippedSameVersion UpdateSuccessful
        VerificationFailed VerifyingAtComponent
    '''.split(),
}

# Registry: (class, number of keys released, SHA-256 of "Key=CODE" of
# those keys in table order, joined by blanks, CODE in four hex digits).
# Appending keys to the table keeps these; a reorder, a removal, another
# class or any other change of a released code fails the test.
RELEASED = {
    'ResourceEvent': (0x70, 28, 'eb33c8e23f32e0f748c33f1326dcc0de43d6a22fdf3ccc62442f753153c036f4'),
    'Base': (0x71, 114, 'a3645ceb0a08f77965c82a5bc035f7c4827e73c28b3cd4c94e651dbeb968f4d4'),
    'TaskEvent': (0x72, 9, 'f6dbf6c8e8ea43e5d02f507821b9cd83818d2ac22f8627d92909c4474772fe14'),
    'Update': (0x73, 19, 'bfdfab7608128051530e5ff5f758b8f5cab2cbacaacbaf996bee53c1cb51d0a5'),
    'OpenBMC': (0x74, 192, 'ce4a659f23b007bdab62ddfd378036ad20cb65b44fb2450e41e138bdba316450'),
    'SensorEvent': (0x75, 17, 'd5442304754a5b1ccd241a040dc5b813183eded78b60c27f04e445d72cd58513'),
    'Platform': (0x76, 4, '370cac9f0184928652513ed9afeeb2aee35eb7868c454b14c7934cdcb39e79aa'),
    'Power': (0x77, 71, '75bb3479e7da0292e30cd48a28efcc36b2a5d58f0bc2f6fd93aba2a5f38eff40'),
    'License': (0x78, 8, '491532c97228ab8dfd9040e02ccc89fe93bd98a6873d4b63f88df8c0b09abdcc'),
    'LogService': (0x79, 1, '3063c3c1c957f4f36a6c88c188a747b464c08ead7e2063e59691732fcdb33085'),
    'StorageDevice': (0x7A, 34, '89a96f161bebfcf5fb78bf992bb3038a128ebdf6777900a3aed10f8d98bd9da5'),
    'NetworkDevice': (0x7B, 6, '9b5bd53310f7a4226dc6495673d1d627aa2168e2e2b71356598df71799a2a7ed'),
    'Environmental': (0x7C, 87, 'cae4e67432395af149136b374a9ae1ec213abfc75eab9e5d29569c1694f3b64c'),
    'JobEvent': (0x7D, 8, 'ccdb73c3135df1e0f54a6cb645b29bc6ce310e50afc3d6c82424ad0a9c6a2f91'),
    'HeartbeatEvent': (0x7E, 1, '1ffcdc79bc593e0cfecba8ba9b16556918d170715a2bb1e5068380c8abfc96c2'),
    'Telemetry': (0x7F, 8, '1927b3e0243f451475368375da553c5abd93e2fdeda18773dc56a61f55048d03'),
    'Composition': (0x3C, 13, 'c713c19a36d818d9b2c7f9c93182dcf9e49eb3ac6570d1d189b467075c48544f'),
    'Fabric': (0x3D, 42, 'ff5d85c72745d10fe766b7dddfe2459ef5a78e5e93b6fac41a4b93b5dfa06b85'),
    'EthernetFabric': (0x3E, 8, 'bc7f8c4821f9f53d8af43e8b497c36d07646e638dd2d71bb87843b6a311c06e5'),
}

# Keys whose released code 0x8000 | (CRC-32 of the key & 0x7FFF) an earlier
# key of their registry holds, with the code the probe gave them.
PROBED = {
    ('OpenBMC', 'SecurityUserWeakHashAlgoEnabled'): 0xEF2D,
}
