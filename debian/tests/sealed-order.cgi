Content-type: text/html

<HTML>
<HEAD>
<TITLE>Sample ORVO OrderHash Generator</TITLE>
<SCRIPT>
function singleSubmit(trgForm)
{
    trgForm.submitButton.disabled = true;
}
</SCRIPT>
</HEAD>
<BODY>
<CENTER>
    <H1>Sample ORVO Merchant OrderHash</H1>
    <p>
This page creates an OrderHash of submitted items.<BR>
Changing any fields should result in a validation error at the ORVO.<BR>
Press Submit to submit the data to the ORVO.<BR>
<FORM name="orvoForm" action="https://orvo.example/pay" method="POST" onSubmit="singleSubmit(this)">
    <INPUT TYPE="submit" NAME="submitButton" VALUE="Submit">
    <BR>
    <TABLE>
        <TR><TD>OrderHash:</TD><TD><INPUT type="text" name="OrderHash" value="3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3"></TD></TR>
			<TR><TD>OrderNumber:</TD><TD><INPUT type="text" name="OrderNumber" value="A1001"></TD></TR>
			<TR><TD>Amount:</TD><TD><INPUT type="text" name="Amount" value="12.50"></TD></TR>
    </TABLE>
    <BR>
    <INPUT TYPE="submit" NAME= "submitButton" VALUE="Submit">
    <BR>
</FORM>
</CENTER>
</BODY>
</HTML>
