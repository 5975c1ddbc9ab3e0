57344	Tarvex Server 3.0
