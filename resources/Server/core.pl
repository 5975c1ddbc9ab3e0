57344	Tarvex 3.0
