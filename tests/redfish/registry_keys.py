# -*- coding: utf-8 -*-
"""Message keys of the standard registries as published (DMTF's registries
and OpenBMC's own: 669 keys in 19 registries), and what the collector's
registry table released for them.  The collector must give every key a pair
of its own; a released code never changes."""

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

# Registry: (class, number of keys released, SHA-256 of those keys in
# table order joined by blanks).  Appending keys to the table keeps these;
# a reorder, a removal or another class fails the test.
RELEASED = {
    'ResourceEvent': (0x70, 28, 'a53b75aa4495a412d30892d373e1255f4343914b66fc4f9ecf6bde51692f1af1'),
    'Base': (0x71, 114, '99edc8073d627400e4f64e91f4ce328b9153e1a50c71e146b464a41ba8fa933e'),
    'TaskEvent': (0x72, 9, '5f9a5bbfed7764d7fe139877587cc2147fa30f79cdbb345430a8aa15b3197e72'),
    'Update': (0x73, 19, '194f2890f4fa538b3d529e8ae4ba35f3a4f74b4927ae55d14a3e28e22ce43f20'),
    'OpenBMC': (0x74, 192, '78e148a95e2918a538579982352394a7d0374e62eb09509df966a1de81772f41'),
    'SensorEvent': (0x75, 17, 'c843e501eebf9f34c7c3f762c99be8fa29c69613e81fb3b27188aec22b8a8a56'),
    'Platform': (0x76, 4, '51fa60bc473d6a4ef53d784e6a19b971043081ccf5c92d75e95bdd1d22ff8958'),
    'Power': (0x77, 71, '2cdb372c056ced7c5b063a9c3c7ff98a846336994b0d85552cec5263f7d6532c'),
    'License': (0x78, 8, '3bac0844315006a7bdc865f27626c18edcdd8c99aee1230ff67b7465129fb2d0'),
    'LogService': (0x79, 1, '0537ea3866921c9629ae24aefcccccde39dbfdaefb126b0a706deb2b649f1f10'),
    'StorageDevice': (0x7A, 34, 'd97e2439c5d662ddb90e87a52d921ec79a46e108c87565e807ab9f671cb06811'),
    'NetworkDevice': (0x7B, 6, '70e16c4f332238f217d2be24b147c50aa48853608f2a290010b4d411e186207d'),
    'Environmental': (0x7C, 87, 'ca86f53b21959e1946fbcd501762320639be81ac0b6819640033511d17f9c423'),
    'JobEvent': (0x7D, 8, 'a49247076f4db88d859530c48059a634fec2a2087620b005d4e5d0089aee439e'),
    'HeartbeatEvent': (0x7E, 1, 'dc130160ded2c5af8943c1dddf4cf53b960d2ddcf1103d0f07e920cb4bf2e4d2'),
    'Telemetry': (0x7F, 8, 'a3de25e7dc5c04121f31b05742137c5137ffc29b60c86e5ed12121efb507829e'),
    'Composition': (0x3C, 13, 'fa00a48cc44fc707d32a5f3514458cd16d9e8aeefa2e004d50ce429486a3e9c4'),
    'Fabric': (0x3D, 42, 'd9ba28c71a2cdea68409cf6e5bae2f1ca6005461da7f8b0d7480c007d405de8c'),
    'EthernetFabric': (0x3E, 8, '4ff0c0d6f6c1b3c36feeed66478e02d1a5a138df41c1c9871a43133c1e8bbb54'),
}
